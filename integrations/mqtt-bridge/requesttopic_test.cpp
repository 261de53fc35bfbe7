// Request topics as an attacker writes them: every number outside the
// documented bases or past 32 bits is refused before it is cut, and so are
// the classes that would act on the bridge's own memory or keys.
#include "requesttopic.h"

#include "vudezova-plugin.h"

#include <gtest/gtest.h>

namespace {

using namespace ox::integ;

const std::string kRoot = "site/rec-7";

TEST(RequestTopic, AcceptsTheDocumentedForms) {
    const struct {
        const char* rest;
        uint32_t classes, type;
        const char* tag;
    } good[] = {
        {"2/5/t", 2, 5, "t"},
        {"0x2/0x5/q1", 2, 5, "q1"},
        {"0X02/0XaBcD/x", 2, 0xABCD, "x"},
        {"0x00000002/0/t", 2, 0, "t"},
        {"4294967295/4294967295/t", 0xFFFFFFFF, 0xFFFFFFFF, "t"},
        {"0xffffffff/0xFFFFFFFF/t", 0xFFFFFFFF, 0xFFFFFFFF, "t"},
        {"0x201/1/t", 0x201, 1, "t"},       // a request of EVT_VIDEO, not a release
        {"0x1002/1/t", 0x1002, 1, "t"},     // and not a block
        {"2/1/with spaces and ü", 2, 1, "with spaces and ü"},
    };
    for (const auto& g : good) {
        const RequestTopic r = ParseRequestTopic(kRoot, kRoot + "/request/" + g.rest);
        EXPECT_TRUE(r.ok) << g.rest << ": " << r.error;
        EXPECT_EQ(r.classes, g.classes) << g.rest;
        EXPECT_EQ(r.type, g.type) << g.rest;
        EXPECT_EQ(r.tag, g.tag) << g.rest;
    }
}

TEST(RequestTopic, RefusesEverythingElse) {
    const std::string longTag(kMaxTagLength + 1, 't');
    const struct {
        std::string topic;
        const char* error;
    } bad[] = {
        // Past 32 bits: these were cut to release (0x200), block (0x1000) and 2.
        {kRoot + "/request/0x100000200/5/t", "classes"},
        {kRoot + "/request/0x100001000/5/t", "classes"},
        {kRoot + "/request/4294967298/5/t", "classes"},
        {kRoot + "/request/99999999999999999999999/5/t", "classes"},
        {kRoot + "/request/0x10000000000000002/5/t", "classes"},
        {kRoot + "/request/2/0x100000005/t", "type"},
        {kRoot + "/request/2/4294967296/t", "type"},
        {kRoot + "/request/2/18446744073709551621/t", "type"},
        // Signs, octal, blanks, other bases and spellings.
        {kRoot + "/request/-1/5/t", "classes"},
        {kRoot + "/request/+2/5/t", "classes"},
        {kRoot + "/request/2/-5/t", "type"},
        {kRoot + "/request/02/5/t", "classes"},
        {kRoot + "/request/2/010/t", "type"},
        {kRoot + "/request/00/5/t", "classes"},
        {kRoot + "/request/ 2/5/t", "classes"},
        {kRoot + "/request/2 /5/t", "classes"},
        {kRoot + "/request/0x/5/t", "classes"},
        {kRoot + "/request/0x-2/5/t", "classes"},
        {kRoot + "/request/0b10/5/t", "classes"},
        {kRoot + "/request/2e0/5/t", "classes"},
        {kRoot + "/request/x/5/t", "classes"},
        {kRoot + "/request/\xd9\xa2/5/t", "classes"},
        {kRoot + "/request//5/t", "classes"},
        {kRoot + "/request/2//t", "type"},
        // Classes that are no request.
        {kRoot + "/request/0x200/5/t", "release"},
        {kRoot + "/request/512/5/t", "release"},
        {kRoot + "/request/0x1000/5/t", "block"},
        {kRoot + "/request/0/5/t", "none a plugin can serve"},
        {kRoot + "/request/0x100/5/t", "none a plugin can serve"},
        {kRoot + "/request/0x800/5/t", "none a plugin can serve"},
        {kRoot + "/request/0x80000000/5/t", "none a plugin can serve"},
        // Tags and shapes.
        {kRoot + "/request/2/5/", "tag"},
        {kRoot + "/request/2/5/" + longTag, "tag"},
        {kRoot + "/request/2/5", "expected"},
        {kRoot + "/request/2/5/t/u", "expected"},
        {kRoot + "/request/2", "expected"},
        {kRoot + "/reply/2/5/t", "not a request topic"},
        {"other/request/2/5/t", "not a request topic"},
        {kRoot + "x/request/2/5/t", "not a request topic"},
    };
    for (const auto& b : bad) {
        const RequestTopic r = ParseRequestTopic(kRoot, b.topic);
        EXPECT_FALSE(r.ok) << b.topic;
        EXPECT_NE(r.error.find(b.error), std::string::npos) << b.topic << ": " << r.error;
    }
}

} // namespace

// "core.xml": what each kind of file yields, its rewrite byte for byte, and
// the settings broadcast.
#include "hktest.h"
#include "testsupport.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/log.h>

using namespace hktest;
namespace fs = std::filesystem;

namespace {

// Counts the warnings that reach the process log while it lives.
class CWarnings : public wxLog {
public:
    // SetActiveTarget returns the target active until now; it is kept so that the destructor can
    // put it back.
    CWarnings() : m_pOld(wxLog::SetActiveTarget(this)) {}
    ~CWarnings() override { wxLog::SetActiveTarget(m_pOld); }
    int Count() const { return m_Count; }

protected:
    // Takes each record itself and does not hand it to the base class, so nothing is printed. The
    // comparison adds 1 for a warning and 0 for any other level.
    void DoLogRecord(wxLogLevel level, const wxString&, const wxLogRecordInfo&) override {
        m_Count += level == wxLOG_Warning;
    }

private:
    wxLog* m_pOld;
    int m_Count = 0;
};

// The normal form of the document with the attribute value pasted in unescaped, so that a case can
// also hold text that is no number.
std::string Memory(const std::string& throttling) {
    return "<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"" +
           throttling + "\" />\n</Rook>\n";
}

// Closing tags are not counted by CountElementStarts, so each level adds one element start and
// seven bytes. Nested(1000, "") with Rook and Memory around it makes 1002 starts, just under the
// limit of 1024; 200000 levels make 1.4 million bytes and exceed the size limit as well.
std::string Nested(int depth, const std::string& inner) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "<a>";
    text += inner;
    for (int i = 0; i < depth; ++i)
        text += "</a>";
    return text;
}

// One file and the setting it must yield. The same number is expected from Config(), in the
// rewritten file and in the broadcast.
struct SettingsCase {
    const char* name;
    std::function<void(const fs::path&)> setUp; // makes core.xml, or not
    int expected;                               // the returned setting
};

// The text is captured by value: the table is built at static initialization and its functions run
// much later, when the argument is long gone.
std::function<void(const fs::path&)> File(const std::string& text) {
    return [text](const fs::path& path) { vdztest::WriteFile(path, text); };
}

// The numeric cases follow sscanf "%d": leading blanks and a sign are taken and trailing text is
// ignored, so "0x10" stops at the x and reads 0, while " - 0" fails at the blank after the sign
// and gives the default 1. In too_large the comment holds 70000 bytes but only two elements count,
// so the size limit alone decides. The binary case passes its length because its first byte is a
// NUL, which would end a plain C string at once.
const SettingsCase kCases[] = {
    {"missing", [](const fs::path&) {}, 1},
    {"zero", File(Memory("0")), 0},
    {"one", File(Memory("1")), 1},
    {"two", File(Memory("2")), 1},
    {"minus_one", File(Memory("-1")), 1},
    {"hex_reads_as_zero", File(Memory("0x10")), 0},
    {"letters", File(Memory("abc")), 1},
    {"empty_value", File(Memory("")), 1},
    {"leading_blanks", File(Memory("  \t0")), 0},
    {"trailing_text", File(Memory("0 seconds")), 0},
    {"plus_sign", File(Memory("+0")), 0},
    {"blank_before_sign", File(Memory(" - 0")), 1},
    // Beyond int, on every platform as the appliance's C library clamps it.
    {"beyond_int_low_bits_zero", File(Memory("4294967296")), 1},
    {"beyond_long_long", File(Memory("-99999999999999999999999")), 1},
    {"other_root_name", File("<Settings><Memory Throttling=\"0\"/></Settings>"), 0},
    {"no_declaration_crlf", File("<Rook>\r\n<Memory Throttling=\"0\"/>\r\n</Rook>\r\n"), 0},
    {"byte_order_mark", File("\xEF\xBB\xBF<Rook><Memory Throttling=\"0\"/></Rook>"), 0},
    {"first_memory_counts",
     File("<Rook><Memory Throttling=\"1\"/><Memory Throttling=\"0\"/></Rook>"), 1},
    {"memory_after_other_elements", File("<Rook><Disk/><Memory Throttling=\"0\"/></Rook>"), 0},
    {"memory_not_a_child_of_root", File("<Rook><X><Memory Throttling=\"0\"/></X></Rook>"), 1},
    {"memory_without_throttling", File("<Rook><Memory ID=\"1\"/></Rook>"), 1},
    {"no_memory_element", File("<Rook Delta=\"0\"><Disk Throttling=\"0\"/></Rook>"), 1},
    {"not_well_formed", File("<Rook><Memory Throttling=\"0\"></Rook>"), 1},
    {"truncated", File("<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" Thrott"), 1},
    {"empty_file", File(""), 1},
    {"only_declaration", File("<?xml ?>\n"), 1},
    {"binary", File(std::string("\0\xff\xfe<\x80\x01<!--", 11)), 1},
    {"invalid_utf8_in_value", File("<Rook><Memory Throttling=\"0\xC3\x28\xF0\x28\x8C\"/></Rook>"),
     0},
    {"nested_deep_but_bounded",
     File("<Rook><Memory Throttling=\"0\"/>" + Nested(1000, "") + "</Rook>"), 0},
    // Deep enough to exhaust the stack of a recursive parser.
    {"nested_too_deep", File("<Rook><Memory Throttling=\"0\"/>" + Nested(200000, "") + "</Rook>"),
     1},
    {"too_large",
     File("<Rook><Memory Throttling=\"0\"/><!--" + std::string(70000, 'x') + "--></Rook>"), 1},
    {"a_directory", [](const fs::path& p) { fs::create_directory(p); }, 1},
    {"a_fifo", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 1},
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsTable : public testing::TestWithParam<SettingsCase> {};

} // namespace

TEST_P(SettingsTable, ReadsRewritesAndBroadcasts) {
    const SettingsCase& c = GetParam();
    vdztest::TempDir dir;
    // The settings file is opened by its bare name, so the working directory has to be the
    // temporary one before Config() runs. Being declared after the directory, this is also undone
    // before it.
    vdztest::ScopedCwd cwd(dir.path());
    const fs::path file = dir / "core.xml";
    c.setUp(file);
    QuietCore core(dir.path());

    // One call does all three steps: it reads what setUp left, rewrites the file and broadcasts.
    // For the FIFO, returning at all is part of the test, since a plain blocking open would wait
    // for a writer.
    EXPECT_EQ(core->Config(), c.expected);

    // A file in the way that is no regular file stays as it was.
    if (fs::is_directory(file))
        EXPECT_TRUE(fs::is_empty(file));
    else if (fs::is_fifo(file))
        EXPECT_TRUE(fs::is_fifo(file));
    else
        EXPECT_EQ(vdztest::ReadFile(file), SavedSettings(c.expected));
    // Broadcast whether or not the file could be written.
    EXPECT_EQ(TakePosted(*core), std::vector<Posted>{Settings(c.expected)});
}

INSTANTIATE_TEST_SUITE_P(CoreXml, SettingsTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) {
                             // The name becomes the last part of the test name, so it has to be
                             // unique and may hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(Settings, WritingTheSettingSavesAndBroadcastsIt) {
    vdztest::TempDir dir;
    vdztest::ScopedCwd cwd(dir.path());
    QuietCore core(dir.path());
    // Both values go through the same core and the same file, so the second round also shows that
    // the old content is replaced and that one call posts exactly one document.
    for (bool throttling : {false, true}) {
        core->Config(throttling);
        EXPECT_EQ(vdztest::ReadFile(dir / "core.xml"), SavedSettings(throttling));
        EXPECT_EQ(TakePosted(*core), std::vector<Posted>{Settings(throttling)});
    }
}

// A file whose content differs from one read to the next (here one whose
// size says 0, so a second read would find nothing): what was checked is
// what is parsed.
TEST(Settings, ParsesTheBytesItChecked) {
    const std::string text = "<Rook><Memory Throttling=\"0\"/></Rook>";
    // The child provides a file in /proc whose content is chosen here: the command line of a
    // process starts with its argv[0].
    const pid_t child = fork();
    if (child == 0) {
        // The first argument after the path is argv[0], here the XML text; "30" is what sleep acts
        // on. The terminating NUL of argv[0] follows the text in the file and ends the parse
        // there.
        execl("/bin/sleep", text.c_str(), "30", static_cast<char*>(nullptr));
        // Reached only when execl failed. _exit skips the exit handlers and stdio buffers that the
        // child inherited from the test program.
        _exit(127);
    }
    ASSERT_GT(child, 0);
    const fs::path cmdline = "/proc/" + std::to_string(child) + "/cmdline";
    // Until the exec has happened the file still shows the test program's own command line, so
    // wait for the text at its start; rfind with position 0 is a prefix test.
    const bool execed =
        vdztest::WaitUntil([&] { return vdztest::ReadFile(cmdline).rfind(text, 0) == 0; });
    vdztest::TempDir dir;
    vdztest::ScopedCwd cwd(dir.path());
    fs::create_symlink(cmdline, dir / "core.xml");
    // Checks the premise of the test: a reader that went by the reported size would find an empty
    // file, and Config() would return 1.
    ASSERT_EQ(fs::file_size(dir / "core.xml"), 0u);
    // Config() returns only 0 or 1, so -1 cannot be mistaken for a result.
    int throttling = -1;
    if (execed) {
        QuietCore core(dir.path());
        throttling = core->Config();
        TakePosted(*core);
    }
    // Ends and reaps the child before the checks below, because a failed ASSERT leaves the test at
    // once.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(execed);
    EXPECT_EQ(throttling, 0);
}

// The plugin threads' stack: read when Start begins, kept through the
// rewrite when it is not the default (the usual file stays as it was), and
// anything but a whole number of KiB in range is the default, with a warning.
TEST(Settings, ThreadStackIsReadCheckedAndKept) {
    // kib is the value expected after reading and, unless it is the default, also in the rewritten
    // file.
    struct Case {
        const char* value;
        size_t kib;
        bool warned;
    };
    // 64 and 16384 are the ends of the range, with 63 and 16385 just outside. The twenty nines
    // cannot overflow: ParseWhole stops after 99999, which is past the maximum, finds another
    // digit instead of the end and returns 0.
    const Case cases[] = {{"128", 128, false},
                          {"64", 64, false},
                          {"16384", 16384, false},
                          {"256", 256, false},
                          {"63", 256, true},
                          {"16385", 256, true},
                          {"0", 256, true},
                          {"-128", 256, true},
                          {"128k", 256, true},
                          {" 128", 256, true},
                          {"0x80", 256, true},
                          {"", 256, true},
                          {"99999999999999999999", 256, true}};
    for (const Case& c : cases) {
        vdztest::TempDir dir;
        vdztest::ScopedCwd cwd(dir.path());
        vdztest::WriteFile(dir / "core.xml",
                           "<Rook><Memory Throttling=\"0\"/><Plugins ThreadStack=\"" +
                               std::string(c.value) + "\"/></Rook>");
        CWarnings warnings;
        QuietCore core(dir.path());
        // 1 is out of range and expected by no case, so a default found afterwards was set by
        // ReadPluginSettings and not simply left in place.
        core->SetPluginStackKiB(1);
        core->ReadPluginSettings();
        EXPECT_EQ(core->PluginStackKiB(), c.kib) << c.value;
        EXPECT_EQ(warnings.Count(), c.warned ? 1 : 0) << c.value;
        // Has to come after ReadPluginSettings: Config() does not read the Plugins element, it
        // writes the values held in the core.
        EXPECT_EQ(core->Config(), 0);
        const std::string saved = vdztest::ReadFile(dir / "core.xml");
        // Also covers "256" given explicitly: it equals the default, so the element disappears
        // from the file.
        if (c.kib == kDefaultPluginStackKiB)
            EXPECT_EQ(saved, SavedSettings(0)) << c.value;
        else
            EXPECT_EQ(saved, "<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" "
                             "Throttling=\"0\" />\n    <Plugins ThreadStack=\"" +
                                 std::to_string(c.kib) + "\" />\n</Rook>\n")
                << c.value;
        // The broadcast is the same for every case, even where the file keeps a Plugins element.
        EXPECT_EQ(TakePosted(*core), std::vector<Posted>{Settings(0)}) << c.value;
    }
}

// The slow-call threshold of the dispatcher's watchdog: read, checked and
// kept as ThreadStack is, beside it in the same element, each attribute
// written only when it is not its default.
TEST(Settings, SlowCallThresholdIsReadCheckedAndKept) {
    // warnings is a count because each of the two attributes can be refused by itself, giving up
    // to two.
    struct Case {
        const char* attributes;
        uint32_t ms;
        size_t kib;
        int warnings;
        const char* saved; // the Plugins element rewritten; null: none
    };
    // 100 and 3600000 are accepted, 99 and 3600001 are not. A bad attribute does not affect its
    // neighbour, and the rewrite puts ThreadStack first whatever order the file had.
    const Case cases[] = {
        {"SlowCallMs=\"2000\"", 2000, 256, 0, "<Plugins SlowCallMs=\"2000\" />"},
        {"SlowCallMs=\"100\"", 100, 256, 0, "<Plugins SlowCallMs=\"100\" />"},
        {"SlowCallMs=\"3600000\"", 3600000, 256, 0, "<Plugins SlowCallMs=\"3600000\" />"},
        {"SlowCallMs=\"5000\"", 5000, 256, 0, nullptr},
        {"SlowCallMs=\"99\"", 5000, 256, 1, nullptr},
        {"SlowCallMs=\"3600001\"", 5000, 256, 1, nullptr},
        {"SlowCallMs=\"2s\"", 5000, 256, 1, nullptr},
        {"SlowCallMs=\"\"", 5000, 256, 1, nullptr},
        {"SlowCallMs=\"99999999999999999999\"", 5000, 256, 1, nullptr},
        {"SlowCallMs=\"750\" ThreadStack=\"512\"", 750, 512, 0,
         "<Plugins ThreadStack=\"512\" SlowCallMs=\"750\" />"},
        {"ThreadStack=\"512\" SlowCallMs=\"x\"", 5000, 512, 1, "<Plugins ThreadStack=\"512\" />"},
        {"ThreadStack=\"1\" SlowCallMs=\"x\"", 5000, 256, 2, nullptr},
    };
    for (const Case& c : cases) {
        vdztest::TempDir dir;
        vdztest::ScopedCwd cwd(dir.path());
        vdztest::WriteFile(dir / "core.xml", "<Rook><Memory Throttling=\"0\"/><Plugins " +
                                                 std::string(c.attributes) + "/></Rook>");
        CWarnings warnings;
        QuietCore core(dir.path());
        // Below the accepted range, so that 5000 afterwards can only come from the reading.
        core->m_SlowCallMs = 1;
        core->ReadPluginSettings();
        EXPECT_EQ(core->m_SlowCallMs.load(), c.ms) << c.attributes;
        EXPECT_EQ(core->PluginStackKiB(), c.kib) << c.attributes;
        EXPECT_EQ(warnings.Count(), c.warnings) << c.attributes;
        EXPECT_EQ(core->Config(), 0);
        const std::string saved = vdztest::ReadFile(dir / "core.xml");
        // Both values are the defaults here, so the whole element is left out.
        if (c.saved == nullptr)
            EXPECT_EQ(saved, SavedSettings(0)) << c.attributes;
        else
            EXPECT_EQ(saved, "<?xml ?>\n<Rook Delta=\"0\">\n    <Memory ID=\"-2147483648\" "
                             "Throttling=\"0\" />\n    " +
                                 std::string(c.saved) + "\n</Rook>\n")
                << c.attributes;
        EXPECT_EQ(TakePosted(*core), std::vector<Posted>{Settings(0)}) << c.attributes;
    }
}

TEST(Settings, NameIsCoreXmlInTheWorkingDirectory) {
    // Names the variable defined in settings.cpp; it has external linkage because the pointer
    // itself is not const.
    extern const char* documentName;
    EXPECT_STREQ(documentName, "core.xml");
}

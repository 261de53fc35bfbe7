// The plugins' settings-file reader: a table of file texts (the README's
// examples among them, word for word) with what each key reads as and the
// log lines they cause; strict numbers; typed getters at and past their
// ranges; and the files it must refuse without blocking or growing.
#include "vudezova-settings.h"

#include "testsupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace vdztest;

// Runs the settings reader on texts and files and compares three things: the state it returns, the
// values its getters give and the exact log lines. Reader owns one vdz_settings and collects its
// lines in logs, so a test parses or reads first, then asks the getters, then looks at logs. Tests
// that parse text directly write the file name into s.file themselves before a getter can quote
// it. Text rows go through the parameterised SettingsText, and the bus test uses a bare
// vdz_settings with a post function in place of the log hook. Closing the settings is part of what
// is tested, as that is when unknown keys are reported.
struct Reader {
    vdz_settings s;
    std::vector<std::string> logs;
    Reader() {
        // s holds nothing defined before this call, so the log hook can be set only after it. No
        // post function is given, as the hook takes the lines.
        vdz_settings_init(&s, "camera", nullptr, 0);
        // A lambda without captures converts to a plain function pointer; the Reader reaches it
        // through logContext instead.
        s.log = [](void* self, const char* line) {
            static_cast<Reader*>(self)->logs.push_back(line);
        };
        // The settings keep this object's address, so a Reader must stay where it was built: a
        // copy would still log into the first one.
        s.logContext = this;
    }
    // Closing may still log, which works because logs is destroyed only after this body has run.
    ~Reader() { vdz_settings_done(&s); }
    // The marker default tells an absent key from one set to an empty value, and the range 0 to
    // 4096 lets both empty and long values through. The result is copied into a string of its own.
    std::string Text(const char* key) {
        const char* v = vdz_settings_text(&s, key, "<default>", 0, 4096);
        return v;
    }
};

// Also searched for in the README byte for byte, so even the blanks before a comment count.
const char* const kCameraExample = "fps=50\n"
                                   "keyInterval=10\n"
                                   "frames=500      # stop after 500 admitted frames\n";

const char* const kBridgeExample =
    "host = 127.0.0.1          # broker (a numeric address avoids a blocking look-up)\n"
    "port = 1883\n"
    "device = site-a/rec-07    # topic root; default: the host name\n"
    "username = recorder       # optional; never logged\n"
    "password = ...            # optional; never logged\n"
    "cafile = /etc/ssl/certs/broker-ca.pem   # TLS when cafile or capath is set\n"
    "certfile = ...            # client certificate and key, optional\n"
    "keyfile = ...\n"
    "keepalive = 30            # seconds\n"
    "buffer = 256              # events kept while the broker is away\n"
    "backoff_min_ms = 500      # reconnection back-off, doubling up to the max\n"
    "backoff_max_ms = 30000\n"
    "discovery = 1             # Home Assistant discovery documents; 0: none\n"
    "discovery_prefix = homeassistant\n"
    "max_request_bytes = 65536 # a larger request payload is refused unread\n"
    "max_snapshot_bytes = 1048576  # a larger motion snapshot is not published\n";

// Rows fill these fields by position, so their order must match the table. text is a std::string
// because one row holds a NUL byte. An empty values map leaves a row checking just the state, the
// line and the reason.
struct TextCase {
    const char* name;
    std::string text;
    int state;                                 // VDZ_SETTINGS_*
    unsigned badLine;                          // when bad
    const char* reason;                        // when bad
    std::map<std::string, std::string> values; // key -> text read ("<default>": absent)
};

// GoogleTest finds this by argument lookup and prints the row's name on a failure, not a dump of
// its bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

const TextCase kTexts[] = {
    {"camera_example",
     kCameraExample,
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"fps", "50"}, {"keyInterval", "10"}, {"frames", "500"}}},
    {"bridge_example",
     kBridgeExample,
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"host", "127.0.0.1"},
      {"port", "1883"},
      {"device", "site-a/rec-07"},
      {"username", "recorder"},
      {"password", "..."},
      {"cafile", "/etc/ssl/certs/broker-ca.pem"},
      {"keyfile", "..."},
      {"backoff_max_ms", "30000"},
      {"discovery", "1"},
      {"max_request_bytes", "65536"},
      {"discovery_prefix", "homeassistant"}}},
    {"empty", "", VDZ_SETTINGS_READ, 0, "", {{"fps", "<default>"}}},
    {"comments_and_blanks",
     "# top\n\n   \t\n   # indented\nfps = 7\n#fps = 8\n",
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"fps", "7"}}},
    {"hash_inside_a_word_stays",
     "password = ab#cd\npath=/a/b#c   # note\n",
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"password", "ab#cd"}, {"path", "/a/b#c"}}},
    {"comment_right_after_equals",
     "a = # nothing\nb =\nc=#x\n",
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"a", ""}, {"b", ""}, {"c", ""}}},
    {"quoted",
     "p = \"pa#ss \\\"q\\\" \\\\ x\"   # comment\nq=\"  blanks kept  \"\nr=\"\"\n"
     "s = \"C:\\dir\"\n",
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"p", "pa#ss \"q\" \\ x"}, {"q", "  blanks kept  "}, {"r", ""}, {"s", "C:\\dir"}}},
    {"crlf_bom_tabs",
     "\xEF\xBB\xBF"
     "fps\t=\t9\r\nkeyInterval = 3 \r\n",
     VDZ_SETTINGS_READ,
     0,
     "",
     {{"fps", "9"}, {"keyInterval", "3"}}},
    {"no_final_newline", "fps=11", VDZ_SETTINGS_READ, 0, "", {{"fps", "11"}}},
    {"later_line_counts", "fps=1\nfps=2\n", VDZ_SETTINGS_READ, 0, "", {{"fps", "2"}}},
    {"key_characters", "a.b-c_D9 = v\n", VDZ_SETTINGS_READ, 0, "", {{"a.b-c_D9", "v"}}},
    // A bad line: the whole file counts as absent, good lines included.
    {"no_equals",
     "fps=50\njust words\n",
     VDZ_SETTINGS_BAD,
     2,
     "expected key = value",
     {{"fps", "<default>"}}},
    {"blank_in_key", "fps=50\nkey frames = 3\n", VDZ_SETTINGS_BAD, 2, "expected key = value", {}},
    {"no_key", "= 3\n", VDZ_SETTINGS_BAD, 1, "expected key = value", {}},
    {"bad_key_character", "fps!=3\n", VDZ_SETTINGS_BAD, 1, "expected key = value", {}},
    {"unclosed_quote",
     "fps=50\n\np = \"abc # d\n",
     VDZ_SETTINGS_BAD,
     3,
     "the quoted value has no closing quote",
     {{"fps", "<default>"}}},
    {"text_after_quote",
     "p = \"abc\" d\n",
     VDZ_SETTINGS_BAD,
     1,
     "text after the closing quote",
     {}},
    {"nul_byte",
     std::string("fps=5\nframes=1") + '\0' + " 2\n",
     VDZ_SETTINGS_BAD,
     2,
     "holds a NUL byte",
     {}},
    {"too_large",
     std::string(VDZ_SETTINGS_MAX_BYTES + 1, '#'),
     VDZ_SETTINGS_BAD,
     0,
     "is larger than 65536 bytes",
     {}},
};

// The instantiated tests run as Table/SettingsText, so the plain TEST further down can use the
// same suite name without a clash.
class SettingsText : public ::testing::TestWithParam<TextCase> {};

TEST_P(SettingsText, ReadsAsDocumented) {
    const TextCase& c = GetParam();
    Reader r;
    // The length is passed along, so the row with a NUL reaches the parser whole. A wrong state
    // ends the test here, as the checks below would then mean little.
    ASSERT_EQ(vdz_settings_parse(&r.s, c.text.data(), c.text.size()), c.state);
    if (c.state == VDZ_SETTINGS_BAD) {
        EXPECT_EQ(r.s.badLine, c.badLine);
        EXPECT_STREQ(r.s.reason, c.reason);
    }
    // Runs for bad rows too: there fps=50 on a good line must still read as the default.
    for (const auto& [key, value] : c.values)
        EXPECT_EQ(r.Text(key.c_str()), value) << key;
    // The message is built only when the check fails, so front() is not called on an empty vector.
    EXPECT_TRUE(r.logs.empty()) << r.logs.front(); // parsing itself logs nothing
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which binds the name of a new row.
INSTANTIATE_TEST_SUITE_P(Table, SettingsText, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// The README shows the same texts, so what it promises is what is tested.
TEST(SettingsText, TheReadmeExamplesAreRowsOfTheTable) {
    const std::string readme = ReadFile(VDZ_README);
    // Both fences are part of the search, so the README block must hold the example and nothing
    // else, with no language tag on its opening fence.
    EXPECT_NE(readme.find(std::string("```\n") + kCameraExample + "```"), std::string::npos);
    EXPECT_NE(readme.find(std::string("```\n") + kBridgeExample + "```"), std::string::npos);
}

TEST(SettingsNumber, DocumentedBasesOnlyAndTheFullRange) {
    // Zeros may lead after 0x but not in a decimal number. The last three rows are the ends of
    // long long, the upper one in both notations.
    const std::pair<const char*, long long> good[] = {{"0", 0},
                                                      {"42", 42},
                                                      {"-5", -5},
                                                      {"0x10", 16},
                                                      {"0XfF", 255},
                                                      {"0x0000002", 2},
                                                      {"9223372036854775807", LLONG_MAX},
                                                      {"-9223372036854775808", LLONG_MIN},
                                                      {"0x7fffffffffffffff", LLONG_MAX}};
    for (const auto& [text, want] : good) {
        // No row expects 1, so a call that returns true without storing a value is caught.
        long long v = 1;
        EXPECT_TRUE(vdz_settings_number(text, &v)) << text;
        EXPECT_EQ(v, want) << text;
    }
    // Just past the ends, 9223372036854775808 and 0x8000000000000000 are refused, not wrapped to a
    // negative. 18446744073709551616 is 2^64, which unchecked 64-bit arithmetic would turn into 0.
    // A leading zero as in 010 is refused, since it could be read as 8 or as 10.
    for (const char* text : {"",
                             "-",
                             "+5",
                             "010",
                             "00",
                             "-01",
                             "0x",
                             "0x-1",
                             "-0x10",
                             "1e3",
                             " 5",
                             "5 ",
                             "5\t",
                             "1_000",
                             "0b101",
                             "12abc",
                             "0x1g",
                             "9223372036854775808",
                             "-9223372036854775809",
                             "0x8000000000000000",
                             "99999999999999999999999",
                             "18446744073709551616",
                             "\xd9\xa3",
                             "inf",
                             "nan"}) {
        // A refused text must leave the output alone, so the 7 has to survive.
        long long v = 7;
        EXPECT_FALSE(vdz_settings_number(text, &v)) << text;
        EXPECT_EQ(v, 7) << text;
    }
}

TEST(SettingsGetters, OutOfRangeOrMalformedValuesKeepTheDefaultWithOneClearLine) {
    Reader r;
    const std::string big(5000, 'd');
    const std::string text = "fps = 5000\nkeyInterval = 0\nframes = 0x10\nmin = -5\n"
                             "bad = 12abc\nhuge = 1073741824999999999999\nname = " +
                             big + "\npassword = " + std::string(2000, 'p') +
                             "\nctl = a\x01"
                             "b\nfirst = 1\n";
    ASSERT_EQ(vdz_settings_parse(&r.s, text.data(), text.size()), VDZ_SETTINGS_READ);
    // Parsing from memory involves no file, so the name that the log lines quote is filled in by
    // hand.
    std::snprintf(r.s.file, sizeof r.s.file, "plugins/camera.conf");
    EXPECT_EQ(vdz_settings_int(&r.s, "fps", 25, 1, 1000), 25);
    EXPECT_EQ(vdz_settings_int(&r.s, "keyInterval", 25, 1, 766), 25);
    // 0x10 reads as 16 and is in range, so this call adds no log line.
    EXPECT_EQ(vdz_settings_int(&r.s, "frames", 0, 0, LLONG_MAX), 16);
    EXPECT_EQ(vdz_settings_int(&r.s, "min", 3, -5, 5), -5); // the ends are in range
    EXPECT_EQ(vdz_settings_int(&r.s, "first", 3, 1, 1), 1);
    EXPECT_EQ(vdz_settings_int(&r.s, "bad", 3, 0, 100), 3);
    // The value is about 1.07e21, past the 9.2e18 that long long holds, so it is reported as not a
    // number and not as out of range.
    EXPECT_EQ(vdz_settings_int(&r.s, "huge", 30, 5, 65535), 30);
    EXPECT_EQ(vdz_settings_int(&r.s, "absent", 77, 0, 1), 77); // a default outside is kept as is
    EXPECT_STREQ(vdz_settings_text(&r.s, "name", "rec", 1, 128), "rec");
    // The secret getter applies the same length rule, but its line shows neither the value nor the
    // default.
    EXPECT_STREQ(vdz_settings_secret(&r.s, "password", "", 1, 1024), "");
    // Three characters fit the limit of 10; the control byte alone causes the refusal.
    EXPECT_STREQ(vdz_settings_text(&r.s, "ctl", "x", 0, 10), "x");
    // One line per refused value, in the order of the calls above; frames, min, first and absent
    // add none. A long value is cut to its first 48 characters, and the control byte is shown as a
    // question mark.
    const std::vector<std::string> want = {
        "camera: plugins/camera.conf line 1: fps = 5000 is out of range (1 to 1000); using 25",
        "camera: plugins/camera.conf line 2: keyInterval = 0 is out of range (1 to 766); using 25",
        "camera: plugins/camera.conf line 5: bad = 12abc is not a number (decimal or 0x hex); "
        "using 3",
        "camera: plugins/camera.conf line 6: huge = 1073741824999999999999 is not a number "
        "(decimal or 0x hex); using 30",
        "camera: plugins/camera.conf line 7: name = " + std::string(48, 'd') +
            "... (5000 characters) must have 1 to 128 characters; using \"rec\"",
        "camera: plugins/camera.conf line 8: password = (hidden) must have 1 to 1024 characters; "
        "using the default",
        "camera: plugins/camera.conf line 9: ctl = a?b holds a control character; using \"x\"",
    };
    // Comparing the whole list also catches a line too many or one out of order.
    EXPECT_EQ(r.logs, want);
}

TEST(SettingsGetters, UnknownKeysAreListedOnceAndChangeNothing) {
    Reader r;
    const std::string text = "fps = 5\nfsp = 6\nextra = 1\nfsp = 7\n";
    ASSERT_EQ(vdz_settings_parse(&r.s, text.data(), text.size()), VDZ_SETTINGS_READ);
    std::snprintf(r.s.file, sizeof r.s.file, "camera.conf");
    // Asking for a key is what makes it known; fsp and extra are never asked for.
    EXPECT_EQ(vdz_settings_int(&r.s, "fps", 25, 1, 1000), 5);
    // The unknown keys can be listed only now, once the plugin has asked for all it wants.
    vdz_settings_done(&r.s);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0],
              "camera: camera.conf: unknown settings ignored: fsp (line 2), extra (line 3)");
    // The Reader's destructor closes the same settings yet again, so repeated calls are the normal
    // case here.
    vdz_settings_done(&r.s); // twice is harmless
    EXPECT_EQ(r.logs.size(), 1u);
}

// Files: only a regular file of bounded size is read; anything else is
// refused at once with one line, and every setting keeps its default.
TEST(SettingsFile, OnlyBoundedRegularFilesAreRead) {
    TempDir dir;
    WriteFile(dir / "good.conf", "fps = 9 # nine\n");
    // A link is judged by what it points to: this one is read, while the one to /dev/zero is
    // refused.
    fs::create_symlink(dir / "good.conf", dir / "link.conf");
    // The setting lies beyond the size limit. A reader that cut the file off there would see a
    // mere comment and report success, so this row proves that the file is refused as a whole.
    WriteFile(dir / "large.conf", std::string(VDZ_SETTINGS_MAX_BYTES, '#') + "\nfps = 9\n");
    WriteFile(dir / "bad.conf", "fps = 9\nfps 9\n");
    // Nothing writes to this FIFO, so an ordinary blocking open for reading would hang the test.
    ASSERT_EQ(mkfifo((dir / "fifo.conf").c_str(), 0600), 0);
    // Reading this device never reaches an end, so a reader that went on to end of file would grow
    // without bound.
    fs::create_symlink("/dev/zero", dir / "zero.conf");
    fs::create_directory(dir / "dir.conf");
    // A null log means that the case must stay silent, as a missing file does: having no settings
    // file is no error.
    struct Case {
        const char* file;
        int state;
        const char* log; // after "camera: <path>"
    } cases[] = {
        {"good.conf", VDZ_SETTINGS_READ, nullptr},
        {"link.conf", VDZ_SETTINGS_READ, nullptr},
        {"missing.conf", VDZ_SETTINGS_NONE, nullptr},
        {"large.conf", VDZ_SETTINGS_BAD,
         " is larger than 65536 bytes; every setting keeps its default"},
        {"bad.conf", VDZ_SETTINGS_BAD,
         " line 2: expected key = value; every setting keeps its default"},
        {"fifo.conf", VDZ_SETTINGS_BAD, " is not a regular file; every setting keeps its default"},
        {"zero.conf", VDZ_SETTINGS_BAD, " is not a regular file; every setting keeps its default"},
        {"dir.conf", VDZ_SETTINGS_BAD, " is not a regular file; every setting keeps its default"},
    };
    for (const Case& c : cases) {
        Reader r;
        const std::string path = (dir / c.file).string();
        EXPECT_EQ(vdz_settings_read(&r.s, path.c_str()), c.state) << c.file;
        // bad.conf sets fps = 9 on a good first line and still yields 25, because one bad line
        // discards the file.
        EXPECT_EQ(vdz_settings_int(&r.s, "fps", 25, 1, 100), c.state == VDZ_SETTINGS_READ ? 9 : 25)
            << c.file;
        if (c.log) {
            ASSERT_EQ(r.logs.size(), 1u) << c.file;
            EXPECT_EQ(r.logs[0], "camera: " + path + c.log);
        } else {
            EXPECT_TRUE(r.logs.empty()) << c.file << ": " << r.logs.front();
        }
    }
    if (geteuid() != 0) { // root reads whatever the mode says
        WriteFile(dir / "locked.conf", "fps = 9\n");
        chmod((dir / "locked.conf").c_str(), 0);
        Reader r;
        // A file that exists but cannot be opened counts as bad, unlike a missing one, so the
        // operator gets a line about it.
        EXPECT_EQ(vdz_settings_read(&r.s, (dir / "locked.conf").c_str()), VDZ_SETTINGS_BAD);
        ASSERT_EQ(r.logs.size(), 1u);
        // Only part of the line is compared; its end is the system's own text for the error.
        EXPECT_NE(r.logs[0].find("cannot be read: Permission denied"), std::string::npos);
    }
}

// A plugin without a log callback posts its lines on the bus, from its ID.
TEST(SettingsFile, LinesGoOnTheBusFromThePlugin) {
    // Static, because the lambda must convert to a plain function pointer and so cannot capture a
    // local.
    static std::vector<std::pair<uint32_t, std::string>> posted;
    // Static contents outlive the test, so a repeated run in one process would otherwise find the
    // old lines.
    posted.clear();
    auto post = [](_EventParmsIn* in, _EventParmsOut* out) -> int {
        EXPECT_EQ(in->classes, EVT_LOG);
        EXPECT_EQ(in->type, EVT_TYPE_TEXT);
        // The text is taken by its length, so the event need not end in a NUL, and copied so that
        // it outlasts the call.
        posted.emplace_back(in->sourceId, std::string(static_cast<char*>(in->data), in->length));
        out->result = 0;
        return 0;
    };
    vdz_settings s;
    // No log hook is set this time, so lines go through post, and this ID must come back as their
    // sourceId.
    vdz_settings_init(&s, "tracer", post, 0x00050001u);
    const char text[] = "payload = 99999\n";
    // The literal's closing NUL is left out of the length; counted in, it would make the text bad
    // for holding a NUL byte.
    vdz_settings_parse(&s, text, sizeof text - 1);
    std::snprintf(s.file, sizeof s.file, "tracer.conf");
    EXPECT_EQ(vdz_settings_int(&s, "payload", 0, 0, 4096), 0);
    // payload was asked for, so closing finds no unknown key and the count stays at one.
    vdz_settings_done(&s);
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].first, 0x00050001u);
    EXPECT_EQ(posted[0].second,
              "tracer: tracer.conf line 1: payload = 99999 is out of range (0 to 4096); using 0");
}

} // namespace

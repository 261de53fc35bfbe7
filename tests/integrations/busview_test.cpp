// The bus view of the integration plugins: the core's documents as they are
// broadcast, the stream states inferred from the frames handed out, the
// JSON and metrics texts, and the bridge's bounded outbox.
#include "busview.h"
#include "json.h"
#include "outbox.h"
#include "testsupport.h"

#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace ox::integ;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// An inventory as the core broadcasts it: two plugins loaded, one failed.
const char* const kInventory =
    "<?xml ?><Rook Delta=\"0\"><Modules><Module ID=\"-2147483648\" Name=\"Core\" "
    "Version=\"1.0.0.0\"><Plugin ID=\"-2147483648\" Filename=\"vuDezova\" Opened=\"1\" "
    "OpenCode=\"0\" /><Plugin ID=\"393216\" Filename=\"sys&amp;front.so\" Opened=\"1\" "
    "OpenCode=\"0\" LoadTime=\"14\" OpenTime=\"3\" /><Plugin ID=\"196609\" "
    "Filename=\"cam.so\" Opened=\"1\" OpenCode=\"-5\" LoadTime=\"2\" OpenTime=\"0\" />"
    "<Plugin ID=\"1\" Filename=\"old.so\" Opened=\"1\" OpenCode=\"79\" /></Module>"
    "<Module ID=\"1\" Name=\"old.so\" Version=\"not loaded\" /></Modules></Rook>";

// One view takes every document in turn, and the snapshots show what each left behind. A settings
// document and an alarm both carry a Memory element with Throttling, and they must not overwrite
// each other: the 0 from the settings ends up in throttlingEnabled, the 1 from the alarm in
// throttling.
TEST(BusView, ReadsTheInventorySettingsAndAlarmDocuments) {
    CBusView view;
    EXPECT_EQ(view.OnBroadcast(kInventory), Broadcast::Inventory);
    EXPECT_EQ(view.OnBroadcast("<?xml ?><Rook Delta=\"0\"><Memory ID=\"-2147483648\" "
                               "Throttling=\"0\" /></Rook>"),
              Broadcast::Settings);
    EXPECT_EQ(view.OnBroadcast("<?xml ?><Other /> "), Broadcast::Other);
    view.OnAlarm("<?xml ?><Rook><Memory ID=\"-2147483648\" Throttling=\"1\" "
                 "Time=\"1700000000\" /></Rook>");

    BusSnapshot s = view.Snapshot();
    EXPECT_EQ(s.coreVersion, "1.0.0.0");
    // The inventory has four Plugin elements, but old.so, with OpenCode 79 and a module marked
    // "not loaded", goes to failedFiles. A nonzero OpenCode alone does not move a plugin there:
    // cam.so with -5 stays listed.
    ASSERT_EQ(s.plugins.size(), 3u);
    EXPECT_EQ(s.plugins[0].fileName, "vuDezova");
    // The core's own entry has no LoadTime, and -1 tells that apart from a measured 0.
    EXPECT_EQ(s.plugins[0].loadTimeMs, -1);
    EXPECT_EQ(s.plugins[1].id, 393216);
    EXPECT_EQ(s.plugins[1].fileName, "sys&front.so");
    EXPECT_EQ(s.plugins[1].loadTimeMs, 14);
    EXPECT_EQ(s.plugins[1].openTimeMs, 3);
    EXPECT_EQ(s.plugins[2].openCode, -5);
    EXPECT_THAT(s.failedFiles, ElementsAre("old.so"));
    EXPECT_EQ(s.throttlingEnabled, 0);
    EXPECT_TRUE(s.throttling);
    EXPECT_EQ(s.alarmTime, 1700000000);

    // A later inventory replaces the earlier one entirely.
    view.OnBroadcast("<?xml ?><Rook Delta=\"0\"><Modules><Module ID=\"-2147483648\" "
                     "Name=\"Core\" Version=\"2.0.0.0\"></Module></Modules></Rook>");
    s = view.Snapshot();
    EXPECT_EQ(s.coreVersion, "2.0.0.0");
    EXPECT_TRUE(s.plugins.empty());
    EXPECT_TRUE(s.failedFiles.empty());
}

// Passes when no cut crashes the parser, so results are not compared. Cuts at 0, 7, 14 and so on
// fall in different places of the markup, and a fresh view for each cut keeps it independent of
// what an earlier one left.
TEST(BusView, TruncatedDocumentsAreReadNoFurtherThanTheirEnd) {
    const std::string doc = kInventory;
    for (size_t cut = 0; cut < doc.size(); cut += 7) {
        CBusView view;
        std::string part = doc.substr(0, cut);
        view.OnBroadcast(part);
        view.OnAlarm(part);
    }
}

// Stream states as frames arrive: each row feeds frames of one source and
// says the state that follows.
TEST(StreamTracker, InfersStreamStatesFromTheFramesHandedOut) {
    // Within a row the order is fixed: key frames, other frames, throttling, then the clock. Rows
    // share one tracker, so each starts from the state the row before it left, and moving one
    // changes what the later ones mean.
    struct Step {
        const char* what;
        int keyFrames, otherFrames;
        bool throttle;
        int64_t advanceMs;
        const char* state;
    };
    // The key frame in the second row starts a new allowance: 765 other frames after it still
    // leave the stream running, and the one in the third row is the 766th, which drops it.
    const Step steps[] = {
        {"a stream may be first seen mid-way", 0, 1, false, 0, "running"},
        {"key frame and 765 more", 1, 765, false, 0, "running"},
        {"the 766th frame uses the allowance up", 0, 1, false, 0, "dropped"},
        {"a key frame restarts it", 1, 0, false, 0, "running"},
        {"throttling drops running streams", 0, 0, true, 0, "throttled"},
        {"no time-out while throttled", 0, 0, false, 10000, "throttled"},
        {"a frame after throttling runs again", 1, 0, false, 0, "running"},
        {"silence beyond the stall time stops it", 0, 0, false, 3500, "stopped"},
        {"frames again", 1, 10, false, 0, "running"},
    };
    // The stall time is 3000 ms, so the 3500 ms of silence in the table exceeds it; the 10000 ms
    // does too, yet must leave a throttled stream as it is.
    CStreamTracker tracker(3000);
    int64_t now = 1000000;
    for (const Step& st : steps) {
        for (int i = 0; i < st.keyFrames; ++i)
            tracker.OnFrame(7, true, now);
        for (int i = 0; i < st.otherFrames; ++i)
            tracker.OnFrame(7, false, now);
        if (st.throttle)
            tracker.OnThrottling(true);
        // Advancing the clock after the frames makes advanceMs the silence since the row's last
        // frame, which Tick then judges.
        now += st.advanceMs;
        tracker.Tick(now);
        // The source must keep its single entry through every change of state; the next line also
        // relies on there being one.
        ASSERT_EQ(tracker.Streams().size(), 1u);
        EXPECT_STREQ(StreamStateName(tracker.Streams()[0].state), st.state) << st.what;
    }
}

TEST(StreamTracker, RatesAndSourcesAreIndependent) {
    CStreamTracker tracker;
    // Source 1 sends 100 frames from 10000 to 11980 and source 2 sends 10 from 10000 to 11800, so
    // by the tick at 12000 the two seconds give 50 and 5 per second. Times rise within a source,
    // but source 2 starts again at 10000.
    for (int i = 0; i < 100; ++i)
        tracker.OnFrame(1, i == 0, 10000 + i * 20); // 50 per second
    for (int i = 0; i < 10; ++i)
        tracker.OnFrame(2, i == 0, 10000 + i * 200); // 5 per second
    tracker.Tick(12000);
    auto streams = tracker.Streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_NEAR(streams[0].fps, 50, 1.5);
    EXPECT_NEAR(streams[1].fps, 5, 1.5);
    // More than eight seconds after the last frame the rate must be exactly 0, not a slowly fading
    // average.
    tracker.Tick(20000);
    EXPECT_EQ(tracker.Streams()[0].fps, 0);
}

TEST(Json, QuotesLogTextsIntoValidJson) {
    // The explicit length 5 keeps the NUL inside the text, where a plain literal would end at it.
    // The escaped < keeps a log line from closing a script element the JSON is embedded in. Valid
    // UTF-8 passes unchanged, while the stray 0xff and the lead byte 0xc3 with nothing after it
    // each become one replacement character.
    const struct {
        std::string text, json;
    } cases[] = {
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"two\nlines\t", "\"two\\nlines\\t\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"</script>", "\"\\u003c/script>\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
        {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JsonString(c.text), c.json) << c.text;
}

TEST(BusView, JsonAndMetricsCarryTheState) {
    CBusView view(2);
    view.OnBroadcast(kInventory);
    // 0x30001 is 196609, the ID of cam.so in the inventory, so the stream and the plugin appear
    // under the same hexadecimal ID.
    view.OnFrame(0x30001, true, NowMs());
    for (const char* line : {"one", "two", "three"})
        view.OnLog(0x80000000, line, 5);
    view.Tick(NowMs(), 4096);
    const BusSnapshot s = view.Snapshot();
    ASSERT_EQ(s.logs.size(), 2u); // the last lines only
    EXPECT_EQ(s.logs[0].text, "two");

    const std::string json = ToJson(s);
    EXPECT_THAT(json, HasSubstr("{\"id\":\"0x00030001\",\"file\":\"cam.so\",\"openCode\":-5,"
                                "\"loadMs\":2,\"openMs\":0}"));
    EXPECT_THAT(json, HasSubstr("\"failed\":[\"old.so\"]"));
    EXPECT_THAT(json, HasSubstr("{\"source\":\"0x00030001\",\"state\":\"running\""));
    EXPECT_THAT(json, HasSubstr("\"residentBytes\":4096"));

    // Named by the camera's settings where it has a name, else by its ID.
    const std::string metrics = ToMetrics(s, {{0x00030001, "front \"door\""}});
    // The leading newline in the expected text ties the sample to the start of a line, so a
    // comment line or a longer name ending the same way does not match.
    EXPECT_THAT(metrics, HasSubstr("\nvudezova_build_info{version=\"1.0.0.0\"} 1\n"));
    EXPECT_THAT(metrics,
                HasSubstr("\nvudezova_plugin_info{id=\"0x00060000\",file=\"sys&front.so\"} 1\n"));
    // The snapshot holds three entries, but the core's own is not counted as a plugin here.
    EXPECT_THAT(metrics, HasSubstr("\nvudezova_plugins 2\n"));
    EXPECT_THAT(metrics, HasSubstr("\nvudezova_plugins_failed 1\n"));
    EXPECT_THAT(metrics,
                HasSubstr("vudezova_plugin_open_code{id=\"0x00030001\",file=\"cam.so\"} -5\n"));
    // Times are held in milliseconds and exported in seconds: LoadTime 2 becomes 0.002.
    EXPECT_THAT(metrics,
                HasSubstr(
                    "vudezova_plugin_load_seconds{id=\"0x00030001\",file=\"cam.so\"} 0.002\n"));
    // A stream has a sample for its current state with 1 and for other states with 0, as the
    // dropped one below shows. Quotes in the name are escaped with a backslash.
    EXPECT_THAT(metrics,
                HasSubstr("vudezova_stream_state{source=\"0x00030001\",name=\"front \\\"door\\\"\","
                          "state=\"running\"} 1\n"));
    EXPECT_THAT(metrics,
                HasSubstr("vudezova_stream_state{source=\"0x00030001\",name=\"front \\\"door\\\"\","
                          "state=\"dropped\"} 0\n"));
    EXPECT_THAT(metrics, HasSubstr("vudezova_stream_frames_total{source=\"0x00030001\",name="
                                   "\"front \\\"door\\\"\"} 1\n"));
    EXPECT_THAT(ToMetrics(s), HasSubstr("vudezova_stream_frames_total{source=\"0x00030001\",name="
                                        "\"0x00030001\"} 1\n"));
    EXPECT_THAT(metrics, HasSubstr("\nprocess_resident_memory_bytes 4096\n"));

    // The exposition format's own parser reads it and finds the naming
    // rules kept.
    if (std::system("/usr/bin/python3 -c 'import prometheus_client' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3-prometheus-client is not installed";
    vdztest::TempDir dir;
    vdztest::WriteFile(dir / "metrics", metrics);
    const std::string cmd = "/usr/bin/python3 " VDZ_METRICS_CHECK " " + (dir / "metrics").string() +
                            " > " + (dir / "out").string();
    // The checker's output goes to a file so that it can be shown when the exit code is not 0.
    const int rc = std::system(cmd.c_str());
    const std::string out = vdztest::ReadFile(dir / "out");
    EXPECT_EQ(rc, 0) << out;
    // The parser names a counter family without the _total suffix that its samples carry.
    EXPECT_THAT(out, HasSubstr("\nvudezova_stream_frames counter\n"));
    EXPECT_THAT(out, HasSubstr("\nprocess_resident_memory_bytes gauge\n"));
}

TEST(BusView, HistoryKeepsTheLastPointsAtItsPeriod) {
    CBusView view;
    EXPECT_EQ(ToJson(view.Snapshot()).find("history"), std::string::npos); // off unless asked
    view.EnableHistory(1000, 3);
    // Ticks come every 250 ms but points are kept every 1000 ms, so of those up to 106000 the last
    // three are 104000, 105000 and 106000. The resident size passed in equals t, which ties each
    // point to its tick, and one frame per 250 ms gives the rate of 4.
    for (int64_t t = 0; t <= 6000; t += 250) {
        if (t % 50 == 0)
            view.OnFrame(0x30001, t == 0, 100000 + t);
        view.Tick(100000 + t, uint64_t(t));
    }
    const BusSnapshot s = view.Snapshot();
    ASSERT_EQ(s.history.size(), 3u);
    EXPECT_EQ(s.history[0].timeMs, 104000);
    EXPECT_EQ(s.history[2].timeMs, 106000);
    EXPECT_EQ(s.history[2].residentBytes, 6000u);
    ASSERT_EQ(s.history[2].fps.size(), 1u);
    EXPECT_NEAR(s.history[2].fps[0].second, 4, 0.6);
    EXPECT_THAT(ToJson(s),
                HasSubstr(",\"history\":[{\"t\":104000,\"rss\":4000,\"fps\":{\"0x00030001\":"));
}

// The bound of 3 applies to events only: five pushes drop "1" and "2", while the state stays. A
// second state on the same topic replaces the first, so "old" is never handed out.
TEST(Outbox, KeepsTheLatestStateAndDropsTheOldestEventsBeyondItsBound) {
    COutbox box(3);
    box.SetState("d/inventory", "old");
    box.SetState("d/inventory", "new");
    for (int i = 1; i <= 5; ++i)
        box.Push("d/log", std::to_string(i), 0);
    EXPECT_EQ(box.Dropped(), 2u);
    std::vector<std::string> got;
    for (const OutMessage& m : box.Take())
        got.push_back(m.topic + "=" + m.payload + (m.retain ? "r" : ""));
    // State comes before the events and is marked to be retained; events pushed with 0 are not.
    EXPECT_THAT(got, ElementsAre("d/inventory=newr", "d/log=3", "d/log=4", "d/log=5"));
    EXPECT_TRUE(box.Take().empty());
    box.MarkAllStateDue(); // after a reconnection the state goes out again
    // Only the state returns; events already taken are not repeated.
    ASSERT_EQ(box.Take().size(), 1u);
}

} // namespace

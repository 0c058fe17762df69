// The fast lane's datagram handling without sockets: the scan, who may act, what is pushed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/command_ring.h"
#include "crash/stage_marker.h"
#include "engine/engine.h"
#include "fastlane/fast_lane.h"
#include "osc_packets.h"

using namespace cv;

namespace {

// Both addresses are in host byte order, the form handle and fast_lane_sender_allowed are given
// here; sockets need htonl first.
constexpr uint32_t LOCALHOST = 0x7F000001;  // 127.0.0.1
constexpr uint32_t OTHER_HOST = 0xC0000202; // 192.0.2.2

struct ScanCase {
    const char* text;
    const char* word;
    int32_t voice;
    int64_t sent_ns;
    int fields;
};

// GoogleTest finds this overload through the argument's namespace and prints the datagram text for
// a failing case instead of the raw bytes of the struct.
void PrintTo(const ScanCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class Scan : public testing::TestWithParam<ScanCase> {};

// Fields that were not converted must read as an empty word or 0, so the values are checked even
// when the field count is low.
TEST_P(Scan, ReadsFieldsAsTheFormatDoes) {
    const ScanCase& c = GetParam();
    const FastLaneText t = scan_fast_lane(c.text);
    EXPECT_STREQ(t.word, c.word);
    EXPECT_EQ(t.voice, c.voice);
    EXPECT_EQ(t.sent_ns, c.sent_ns);
    EXPECT_EQ(t.fields, c.fields);
}

// Fields convert in order and the first failure ends the scan: "play - 12" stops at the lone sign
// with one field, and "play 12abc" keeps 12 but finds no number at "abc". The value 4294967308 is
// 2^32 + 12, so a 32-bit wrap would have played voice 12.
INSTANTIATE_TEST_SUITE_P(
    FastLane, Scan,
    testing::Values(
        ScanCase{"play 12", "play", 12, 0, 2},
        ScanCase{"play 12 123456789", "play", 12, 123456789, 3},
        ScanCase{"\t stopall 7 99 and more\n", "stopall", 7, 99, 3},
        ScanCase{"stopall", "stopall", 0, 0, 1}, ScanCase{"", "", 0, 0, 0},
        ScanCase{" \r\n\t", "", 0, 0, 0}, ScanCase{"play +12 -5", "play", 12, -5, 3},
        ScanCase{"play 12abc", "play", 12, 0, 2}, ScanCase{"play - 12", "play", 0, 0, 1},
        ScanCase{"play x12", "play", 0, 0, 1},
        // The word stops after 15 characters; the scan goes on from there.
        ScanCase{"abcdefghijklmnopq 5", "abcdefghijklmno", 0, 0, 1},
        ScanCase{"abcdefghijklmno5 6", "abcdefghijklmno", 5, 6, 3},
        // Limits convert; one past them does not, and never wraps round to a small voice.
        ScanCase{"play -2147483648", "play", INT32_MIN, 0, 2},
        ScanCase{"play 2147483647 9223372036854775807", "play", INT32_MAX, INT64_MAX, 3},
        ScanCase{"play 12 -9223372036854775808", "play", 12, INT64_MIN, 3},
        ScanCase{"play 4294967308", "play", 0, 0, 1}, ScanCase{"play 2147483648", "play", 0, 0, 1},
        ScanCase{"play 12 9223372036854775808", "play", 12, 0, 2},
        ScanCase{"play 12 99999999999999999999999", "play", 12, 0, 2}));

// Against the C library's own scan, on inputs where the format's behaviour is defined
// (no number longer than nine digits, so none overflows).
TEST(FastLaneScan, AgreesWithTheCLibraryScan) {
    const char alphabet[] = " \t\n+-0123456789playstox\x7f\xff";
    // The fixed seed gives the same texts on each run, so a mismatch can be reproduced.
    std::mt19937 rng(12345);
    // sizeof counts the terminating zero, so the last usable index is sizeof minus 2; a zero byte
    // in the text would cut it short.
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
    std::uniform_int_distribution<int> length(0, 40);
    int compared = 0;
    for (int i = 0; i < 200000; ++i) {
        std::string text;
        for (int n = length(rng); n > 0; --n)
            text += alphabet[pick(rng)];
        // Finds the longest run of digits: for "12a345" run goes 1, 2, 0, 1, 2, 3 and longest ends
        // at 3. Texts with more than nine in a row are skipped, since sscanf has no defined result
        // for a number that does not fit.
        int run = 0, longest = 0;
        for (char ch : text)
            longest = std::max(longest, run = (ch >= '0' && ch <= '9') ? run + 1 : 0);
        if (longest > 9)
            continue;
        // sscanf leaves the targets it did not reach untouched, so they start with the values the
        // scan reports for missing fields. The 16 bytes hold the 15 characters of %15s and the
        // terminator.
        char word[16] = {};
        int voice = 0;
        long long sent = 0;
        int n = std::sscanf(text.c_str(), "%15s %d %lld", word, &voice, &sent);
        // sscanf returns a negative EOF when the text ends before the first field, where the scan
        // reports 0 fields.
        if (n < 0)
            n = 0;
        const FastLaneText t = scan_fast_lane(text.c_str());
        ASSERT_EQ(t.fields, n) << '"' << text << '"';
        ASSERT_STREQ(t.word, word) << '"' << text << '"';
        ASSERT_EQ(t.voice, voice) << '"' << text << '"';
        ASSERT_EQ(t.sent_ns, sent) << '"' << text << '"';
        ++compared;
    }
    // Guards the digit filter: if it skipped most of the texts, the loop would pass while
    // comparing almost nothing.
    EXPECT_GT(compared, 100000);
}

TEST(FastLaneSender, OnlyTheLoopbackNetMayAct) {
    const struct {
        uint32_t address;
        bool allowed;
    } cases[] = {
        {LOCALHOST, true},   {0x7F000000, true},  {0x7FFFFFFE, true},  {0x7F010203, true},
        {0x7EFFFFFF, false}, {0x80000000, false}, {0x00000000, false}, {OTHER_HOST, false},
        {0x0A000001, false}, {0xFFFFFFFF, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fast_lane_sender_allowed(c.address), c.allowed) << std::hex << c.address;
}

// A hundredth of the rate, rounded: 22050 gives 220.5 and so 221, 11025 gives 110.25 and so 110.
// Rounding halves to the even number would give 220 there, and 0 instead of 1 at a rate of 50.
TEST(FastLaneStopAll, FadeIsTenMillisecondsHalvesAwayFromZero) {
    const struct {
        double rate;
        int64_t frames;
    } cases[] = {{48000, 480}, {44100, 441}, {22050, 221}, {11025, 110},
                 {96000, 960}, {8000, 80},   {50, 1},      {150, 2}};
    for (const auto& c : cases)
        EXPECT_EQ(fast_lane_stop_all_fade(c.rate), c.frames) << c.rate;
}

// An engine with offline outputs: their rounds never run, so what a datagram pushed stays in
// the ring to be read back.
class FastLaneHandle : public testing::Test {
  protected:
    void SetUp() override {
        engine = std::make_unique<Engine>();
        out = engine->core().open_offline_output(48000.0, 2);
        voice = engine->core().new_voice(out, 0);
    }
    void TearDown() override {
        lane.stop(nullptr); // its receive thread uses the engine's core
        engine.reset();
    }

    // Passes the length along with the bytes, so a text with a zero byte inside reaches the lane
    // whole. The sender is the local host unless a test names another.
    void send(const std::string& text, uint32_t source = LOCALHOST) {
        lane.handle(engine->core(), text.data(), text.size(), source);
    }
    // The commands waiting in the output's ring, oldest first.
    std::vector<Command> pushed(int32_t index) {
        // Taking the commands also empties the ring: a later call returns just what was pushed
        // since, and the tests that call this twice rely on it.
        std::vector<Command> cmds;
        Command cmd;
        while (ring_take(engine->core().lookup_output(index)->ring, cmd))
            cmds.push_back(cmd);
        return cmds;
    }

    std::unique_ptr<Engine> engine;
    FastLane lane; // a lane of the test's own on the engine's core
    int32_t out = -1;
    int32_t voice = -1;
};

TEST_F(FastLaneHandle, PlayAndStopBuildTheirCommands) {
    const std::string v = std::to_string(voice);
    send("play " + v + " 123456789");
    send("stop " + v);
    send("play " + v);
    const std::vector<Command> cmds = pushed(out);
    // Must stop the test on a mismatch, because the loop below uses the number of commands to
    // index the three expected rows.
    ASSERT_EQ(cmds.size(), 3u);
    const struct {
        CommandKind kind;
        int64_t sent_ns;
    } expected[] = {{CommandKind::play, 123456789}, {CommandKind::stop, 0}, {CommandKind::play, 0}};
    for (size_t i = 0; i < cmds.size(); ++i) {
        const Command& c = cmds[i];
        EXPECT_EQ(c.kind, expected[i].kind);
        EXPECT_EQ(c.voice, voice);
        EXPECT_EQ(c.flag, 0);
        EXPECT_EQ(c.a, -1);
        EXPECT_EQ(c.b, 0);
        EXPECT_EQ(c.c, 0);
        EXPECT_EQ(c.origin, CommandOrigin::fast_lane);
        EXPECT_EQ(c.sent_ns, expected[i].sent_ns);
        EXPECT_GT(c.queued_ns, 0);
        // The stamp is the stop-all level at the time of the push, still 0 because no stop-all has
        // been sent in this test.
        EXPECT_EQ(c.stamp, 0);
    }
    EXPECT_EQ(lane.received(), 3u);
}

TEST_F(FastLaneHandle, DatagramsThatMustNotActOnlyCount) {
    const std::string v = std::to_string(voice);
    // The near misses include a capital letter, a longer word, a missing voice and numbers out of
    // range. 4294967296 would wrap to voice 0 in 32 bits, and 77 and 4095 were not created here.
    // The text with a zero byte needs its length of 7 spelled out, or the string would end at
    // "play".
    const std::string texts[] = {
        "Play " + v,
        "play",
        "play -1",
        "play 4096",
        "playing " + v,
        "start " + v,
        "play 4294967296",
        " ",
        "stop 77",
        "stop 4095",
        std::string("play\0 1", 7),
        std::string(255, 'x'),
    };
    for (const std::string& t : texts)
        send(t);
    // A well-formed command from another host must not act either; it still counts.
    send("play " + v, OTHER_HOST);
    send("stopall", OTHER_HOST);
    EXPECT_TRUE(pushed(out).empty());
    EXPECT_EQ(engine->core().stop_all_total(), 0);
    EXPECT_EQ(lane.received(), std::size(texts) + 2);
    // Empty and over-long datagrams never reach the count.
    send("");
    // One byte more than the 255-character text above, which was counted: the two fix the length
    // limit from both sides.
    const std::string long_text(256, 'x');
    lane.handle(engine->core(), long_text.data(), long_text.size(), LOCALHOST);
    EXPECT_EQ(lane.received(), std::size(texts) + 2);
}

// OSC takes the text commands' road: the same commands, the same checks, the same stop-all.
TEST_F(FastLaneHandle, OscPacketsBuildTheTextCommands) {
    const uint32_t v = uint32_t(voice);
    // The type tags "ih" announce a 32-bit voice and a 64-bit send time. The messages with "i"
    // alone carry no time, so their commands get 0.
    const std::string play_sent =
        osc::msg("/cvengine/play", "ih", osc::i32(v) + osc::i64(123456789));
    send(play_sent);
    // One datagram, two commands: the messages of a bundle act in the order they are packed, so
    // the stop must come out before the play.
    send(osc::bundle({osc::msg("/cvengine/stop", "i", osc::i32(v)),
                      osc::msg("/cvengine/play", "i", osc::i32(v))}));
    std::vector<Command> cmds = pushed(out);
    ASSERT_EQ(cmds.size(), 3u);
    const struct {
        CommandKind kind;
        int64_t sent_ns;
    } expected[] = {{CommandKind::play, 123456789}, {CommandKind::stop, 0}, {CommandKind::play, 0}};
    for (size_t i = 0; i < cmds.size(); ++i) {
        const Command& c = cmds[i];
        EXPECT_EQ(c.kind, expected[i].kind);
        EXPECT_EQ(c.voice, voice);
        EXPECT_EQ(c.a, -1);
        EXPECT_EQ(c.origin, CommandOrigin::fast_lane);
        EXPECT_EQ(c.sent_ns, expected[i].sent_ns);
    }

    // Voices the text lane refuses, a broken bundle, another host: they only count.
    const std::string refused[] = {
        osc::msg("/cvengine/play", "i", osc::i32(4096)),
        osc::msg("/cvengine/play", "i", osc::i32(uint32_t(-1))),
        osc::msg("/cvengine/stop", "i", osc::i32(77)),
        osc::bundle({osc::msg("/cvengine/play", "i", osc::i32(v))}) + osc::i32(64),
    };
    // The last packet is a good bundle followed by a size of 64 with no bytes behind it. Its play
    // is valid on its own but must not act, so a bundle has to be checked whole before any of it
    // runs.
    for (const std::string& p : refused)
        send(p);
    send(play_sent, OTHER_HOST);
    send(osc::pad("/cvengine/stopall"), OTHER_HOST);
    EXPECT_TRUE(pushed(out).empty());
    EXPECT_EQ(engine->core().stop_all_total(), 0);

    // A second output at another rate shows that the OSC stop-all works out the fade for each
    // output, as the text one does.
    const int32_t slow = engine->core().open_offline_output(22050.0, 2);
    send(
        osc::bundle({osc::pad("/cvengine/stopall"), osc::msg("/cvengine/play", "i", osc::i32(v))}));
    EXPECT_EQ(engine->core().stop_all_total(), 1);
    EXPECT_EQ(engine->core().lookup_output(out)->stop_all_fade.load(), 480);
    EXPECT_EQ(engine->core().lookup_output(slow)->stop_all_fade.load(), 221);
    // The play after the stop-all in the same bundle is not superseded by it.
    cmds = pushed(out);
    ASSERT_EQ(cmds.size(), 1u);
    // The stop-all earlier in the bundle raised the level to 1 before this play was pushed, and
    // the play carries that level.
    EXPECT_EQ(cmds[0].stamp, 1);
    // Two packets, four refused, two from the other host and one last bundle make 9: a bundle
    // counts once, however many messages it holds.
    EXPECT_EQ(lane.received(), 2u + std::size(refused) + 2 + 1);
}

TEST_F(FastLaneHandle, StopAllFadesEachOutputOfThisEngineAtItsOwnRate) {
    const int32_t slow = engine->core().open_offline_output(22050.0, 2);
    const int32_t slower = engine->core().open_offline_output(11025.0, 2);
    auto other = std::make_unique<Engine>();
    // A second engine in the same process, to show that a stop-all stays within the engine it was
    // handed to.
    const int32_t foreign = other->core().open_offline_output(44100.0, 2);

    // Handling a stop-all must leave the calling thread's stage marker as it found it, so label
    // and stage are compared before and after.
    const StageMarker before = marker_save();
    send("stopall 7 99");
    const StageMarker after = marker_save();
    EXPECT_EQ(after.label, before.label);
    EXPECT_EQ(after.stage, before.stage);

    EXPECT_EQ(engine->core().lookup_output(out)->stop_all_fade.load(), 480);
    EXPECT_EQ(engine->core().lookup_output(slow)->stop_all_fade.load(), 221);
    EXPECT_EQ(engine->core().lookup_output(slower)->stop_all_fade.load(), 110);
    EXPECT_EQ(engine->core().stop_all_total(), 1);
    // -1 is how an output reads when no stop-all has reached it.
    EXPECT_EQ(other->core().lookup_output(foreign)->stop_all_fade.load(), -1);
    EXPECT_EQ(other->core().stop_all_total(), 0);
    EXPECT_TRUE(pushed(out).empty());

    // A play after the stop-all carries the new level as its stamp, so it is not superseded.
    send("play " + std::to_string(voice));
    const std::vector<Command> cmds = pushed(out);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].stamp, 1);
}

TEST_F(FastLaneHandle, FullRingCountsTheRefusedCommands) {
    const std::string text = "stop " + std::to_string(voice);
    // Nothing drains the ring here, so it fills after RING_SLOTS commands and the last five are
    // refused. They raise queue_full but still count as received.
    for (int i = 0; i < RING_SLOTS + 5; ++i)
        send(text);
    EXPECT_EQ(engine->core().queue_full(), 5);
    EXPECT_EQ(pushed(out).size(), size_t(RING_SLOTS));
    EXPECT_EQ(lane.received(), uint64_t(RING_SLOTS + 5));
}

// The receive thread itself, over a real socket: the path the sanitizers must see.
class FastLaneSocket : public testing::Test {
  protected:
    void SetUp() override {
        engine = std::make_unique<Engine>();
        sock = ::socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(sock, 0);
    }
    void TearDown() override {
        ::close(sock);
        lane.stop(nullptr); // its receive thread uses the engine's core
        engine.reset();
    }
    // Binds `fd` to a free loopback port and returns it.
    static uint16_t bound_port(int fd) {
        // The zeroed address leaves the port at 0, which asks the system to choose a free one;
        // getsockname then tells which it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    uint16_t free_port() {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        const uint16_t port = bound_port(fd);
        ::close(fd);
        return port;
    }
    void send_to(uint16_t port, const char* text) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_GE(
            ::sendto(sock, text, std::strlen(text), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
            0);
    }
    // Polls for at least a minute before giving up, which leaves room for slow sanitizer runs. The
    // final comparison is for equality, so a datagram too many fails as well.
    bool wait_received(uint64_t n) {
        for (int i = 0; i < 60000 && lane.received() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return lane.received() == n;
    }
    // The lane counts a datagram before it acts on it: waits for the act as well.
    void wait_stop_alls(int64_t n) {
        for (int i = 0; i < 60000 && engine->core().stop_all_total() < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::unique_ptr<Engine> engine;
    FastLane lane; // a lane of the test's own on the engine's core
    int sock = -1;
};

TEST_F(FastLaneSocket, ReceivesRestartsAndStops) {
    const int32_t out = engine->core().open_silent_output(48000.0);
    const uint16_t first = free_port();
    // The socket must be bound by the time start returns: the datagram on the next line is sent
    // once, and UDP does not repeat one that finds no listener.
    lane.start(engine->core(), first, nullptr);
    send_to(first, "stopall");
    ASSERT_TRUE(wait_received(1));
    wait_stop_alls(1);
    EXPECT_EQ(engine->core().stop_all_total(), 1);
    EXPECT_EQ(engine->core().lookup_output(out)->stop_all_fade.load(), 480);

    const uint16_t second = free_port();
    // Just the low 16 bits of the port count: 50000 + 65536 would be 115536 and still mean 50000.
    // The datagram sent to the plain port proves it.
    lane.start(engine->core(), second + 65536, nullptr); // moves the lane
    send_to(second, "stopall");
    // The count goes on across the move to the new port, so the second datagram makes it 2, not 1.
    ASSERT_TRUE(wait_received(2));
    wait_stop_alls(2);
    EXPECT_EQ(engine->core().stop_all_total(), 2);

    lane.stop(nullptr);
    EXPECT_FALSE(lane.running());
    lane.stop(nullptr); // off: nothing
    EXPECT_EQ(lane.received(), 2u);
}

TEST_F(FastLaneSocket, TakenPortFailsAndLeavesTheLaneOff) {
    // The lane is running first, so the failure below shows that a start which cannot bind also
    // ends the old lane instead of leaving it on its former port.
    lane.start(engine->core(), free_port(), nullptr);
    const int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
    // holder stays open until the end of the test; closing it earlier would free the port and let
    // the start succeed.
    const uint16_t taken = bound_port(holder);
    try {
        lane.start(engine->core(), taken, nullptr);
        ADD_FAILURE() << "started on a taken port";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "porta UDP occupata");
    }
    EXPECT_FALSE(lane.running());
    ::close(holder);
}

TEST_F(FastLaneSocket, EngineCloseStopsARunningLane) {
    const uint16_t port = free_port();
    // Starts the engine's own lane, not the fixture's, because closing the engine has to stop the
    // lane it owns.
    engine->start_fast_lane(port, nullptr);
    EXPECT_TRUE(engine->close());
    // The lane's socket is closed with it: the port can be bound again.
    const int again = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The socket sets no reuse option, so this bind succeeds only if the lane has let go of the
    // port by the time close returns.
    EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(again);
}

} // namespace

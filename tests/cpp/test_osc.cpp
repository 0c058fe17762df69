// OSC packets on the fast lane: what a packet asks for, and that nothing in a malformed one acts.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fastlane/osc.h"
#include "osc_packets.h"

using namespace cv;
using namespace osc;

namespace {

// The packet's effect in one line: the commands in order, then what was left out.
std::string effect(const OscPacket& p) {
    // A malformed packet must carry neither commands nor ignored messages. If either count is set,
    // the text becomes "malformed but acts", which no case expects, so the test comparing it
    // fails.
    if (!p.well_formed)
        return p.count == 0 && p.ignored == 0 ? "malformed" : "malformed but acts";
    std::string s;
    for (int i = 0; i < p.count; ++i) {
        // Commands are read in the order of the array, so the text also pins the order in which
        // the packet's messages would act.
        const OscCommand& c = p.commands[i];
        if (!s.empty())
            s += "; ";
        // A stop-all names no voice and no time, so it prints bare. The other two actions print
        // both, and the time shows as 0 when the message carried none.
        if (c.action == OscAction::stop_all)
            s += "stopall";
        else
            s += std::string(c.action == OscAction::play ? "play " : "stop ") +
                 std::to_string(c.voice) + " " + std::to_string(c.sent_ns);
    }
    // The ignored count goes last wherever the ignored messages stood: a bundle of an unknown
    // address followed by a play gives "play 12 0; ignored 1".
    if (p.ignored > 0)
        s += (s.empty() ? "" : "; ") + std::string("ignored ") + std::to_string(p.ignored);
    // Well formed with no command and nothing ignored, as an empty bundle is, must read
    // differently from "malformed".
    return s.empty() ? "nothing" : s;
}

// One packet and the text that effect() must give for it.
struct OscCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must be unique within its suite.
    const char* name;
    // A std::string rather than a char pointer, because packets hold zero bytes that would end a C
    // string early.
    std::string packet;
    // The comparison in the test is by content, since the other side is a std::string.
    const char* effect;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a parameter. Without it,
// the struct would be shown as raw bytes.
void PrintTo(const OscCase& c, std::ostream* os) { *os << c.name; }

// One body serves the three suites below; they differ only in their packets and in the names they
// are listed under.
class OscParse : public testing::TestWithParam<OscCase> {};

TEST_P(OscParse, Effect) {
    const OscCase& c = GetParam();
    // The size is passed beside the pointer because the packet's own zero bytes cannot mark its
    // end.
    EXPECT_EQ(effect(parse_osc_packet(c.packet.data(), c.packet.size())), c.effect);
}

// The address has 14 characters, padded with zeros to 16 bytes; the tags ",i" take 4 and the
// integer 4, so this message is 24 bytes long. The malformed cases that give a wrong element size
// are built around that length.
const std::string PLAY_12 = msg("/cvengine/play", "i", i32(12));
const std::string STOP_7 = msg("/cvengine/stop", "i", i32(7));
// The 17 characters pad to 20 bytes. In a bundle each copy also needs a 4-byte size, so nine of
// them after the 16-byte bundle header make 16 + 9 * 24 = 232 bytes.
const std::string STOPALL = pad("/cvengine/stopall"); // no type tag string at all

// Each case here must be read to its exact end. In stopall_any_arguments the tags take, in order:
// f 4 bytes, s 4, b a 4-byte size, 5 bytes and 3 of padding, then i 4 and h 8 within the brackets,
// nothing for T, F, N and I, and 8 for t. The blob's string is given its length of 8 explicitly,
// as its zero bytes would otherwise cut it to 5. Nested bundles come out flattened, each message
// in the place where it stands in the packet.
INSTANTIATE_TEST_SUITE_P(
    Accepted, OscParse,
    testing::Values(
        OscCase{"play", PLAY_12, "play 12 0"},
        OscCase{"play_sent_time", msg("/cvengine/play", "ih", i32(12) + i64(123456789)),
                "play 12 123456789"},
        OscCase{"stop_sent_time_negative", msg("/cvengine/stop", "ih", i32(7) + i64(-5)),
                "stop 7 -5"},
        OscCase{"stop", STOP_7, "stop 7 0"},
        // The range is the lane's to check, as for the text commands.
        OscCase{"voice_out_of_range_passes", msg("/cvengine/play", "i", i32(0xFFFFFFFF)),
                "play -1 0"},
        OscCase{"stopall_without_tags", STOPALL, "stopall"},
        OscCase{"stopall_no_arguments", msg("/cvengine/stopall", ""), "stopall"},
        // A button sends its state; a stop-all takes any arguments, skipped to the exact end.
        OscCase{"stopall_any_arguments",
                msg("/cvengine/stopall", "fsb[ih]TFNIt",
                    i32(0x3F800000) + pad("x") + i32(5) + std::string("abcde\0\0\0", 8) + i32(1) +
                        i64(2) + i64(3)),
                "stopall"},
        OscCase{"bundle_in_order", bundle({STOP_7, PLAY_12, STOPALL}),
                "stop 7 0; play 12 0; stopall"},
        OscCase{"nested_bundles", bundle({PLAY_12, bundle({bundle({STOP_7})}), STOPALL}),
                "play 12 0; stop 7 0; stopall"},
        OscCase{"empty_bundle", bundle({}), "nothing"},
        // The most a datagram holds: nine of the shortest acting message.
        OscCase{"full_packet_of_commands", bundle(std::vector<std::string>(9, STOPALL)),
                "stopall; stopall; stopall; stopall; stopall; stopall; stopall; stopall; stopall"},
        OscCase{"bundle_keeps_what_it_can", bundle({msg("/cue/1/go", ""), PLAY_12}),
                "play 12 0; ignored 1"}),
    [](const testing::TestParamInfo<OscCase>& info) { return std::string(info.param.name); });

// Well formed, but not a command of this lane: left out, and counted as such.
INSTANTIATE_TEST_SUITE_P(
    Ignored, OscParse,
    testing::Values(
        OscCase{"other_address", msg("/cue/1/go", "i", i32(1)), "ignored 1"},
        OscCase{"case_differs", msg("/cvengine/Play", "i", i32(1)), "ignored 1"},
        OscCase{"trailing_slash", msg("/cvengine/play/", "i", i32(1)), "ignored 1"},
        OscCase{"pattern_not_matched", msg("/cvengine/*", "i", i32(1)), "ignored 1"},
        OscCase{"play_without_tags", pad("/cvengine/play"), "ignored 1"},
        OscCase{"play_no_arguments", msg("/cvengine/play", ""), "ignored 1"},
        OscCase{"voice_as_float", msg("/cvengine/play", "f", i32(0x41400000)), "ignored 1"},
        OscCase{"voice_as_int64", msg("/cvengine/play", "h", i64(12)), "ignored 1"},
        OscCase{"sent_time_as_int32", msg("/cvengine/play", "ii", i32(12) + i32(5)), "ignored 1"},
        OscCase{"one_argument_too_many", msg("/cvengine/stop", "ihi", i32(1) + i64(2) + i32(3)),
                "ignored 1"},
        OscCase{"voice_as_string", msg("/cvengine/play", "s", pad("12")), "ignored 1"}),
    [](const testing::TestParamInfo<OscCase>& info) { return std::string(info.param.name); });

// Nothing in these acts, not even the good messages of a broken bundle.
INSTANTIATE_TEST_SUITE_P(
    Malformed, OscParse,
    testing::Values(
        OscCase{"empty", "", "malformed"},
        OscCase{"text_command", "/cvengine/play 12", "malformed"},
        OscCase{"size_not_a_multiple_of_4", PLAY_12 + std::string(2, '\0'), "malformed"},
        OscCase{"longer_than_a_datagram", msg("/" + std::string(250, 'a'), "i", i32(1)),
                "malformed"},
        OscCase{"address_unterminated", "/cvengine/stop12", "malformed"},
        OscCase{"address_bad_padding", std::string("/cvengine/stop\0x", 16) + pad(",i") + i32(1),
                "malformed"},
        OscCase{"tags_bad_padding", pad("/cvengine/play") + std::string(",i\0\x01", 4) + i32(1),
                "malformed"},
        OscCase{"tags_unterminated", pad("/cvengine/play") + ",iii", "malformed"},
        OscCase{"tags_without_comma", pad("/cvengine/play") + pad("i") + i32(1), "malformed"},
        OscCase{"argument_missing", msg("/cvengine/play", "i"), "malformed"},
        OscCase{"int64_truncated", msg("/cvengine/play", "ih", i32(1) + i32(2)), "malformed"},
        OscCase{"bytes_after_arguments", PLAY_12 + i32(0), "malformed"},
        OscCase{"unknown_type_tag", msg("/cvengine/stopall", "x", i32(1)), "malformed"},
        OscCase{"string_argument_unterminated", msg("/cvengine/stopall", "s", "abcd"), "malformed"},
        OscCase{"string_argument_bad_padding",
                msg("/cvengine/stopall", "s", std::string("ab\0c", 4)), "malformed"},
        OscCase{"blob_size_huge", msg("/cvengine/stopall", "b", i32(0x7FFFFFFF) + i32(0)),
                "malformed"},
        OscCase{"blob_size_negative", msg("/cvengine/stopall", "b", i32(0xFFFFFFFC) + i32(0)),
                "malformed"},
        OscCase{"blob_past_the_end", msg("/cvengine/stopall", "b", i32(8) + i32(0)), "malformed"},
        OscCase{"blob_bad_padding",
                msg("/cvengine/stopall", "b", i32(1) + std::string("a\0\0\x01", 4)), "malformed"},
        OscCase{"array_not_closed", msg("/cvengine/stopall", "[i", i32(1)), "malformed"},
        OscCase{"array_not_opened", msg("/cvengine/stopall", "i]", i32(1)), "malformed"},
        OscCase{"not_a_bundle", pad("#bundlX") + i64(1) + i32(PLAY_12.size()) + PLAY_12,
                "malformed"},
        OscCase{"bundle_without_time_tag", pad("#bundle"), "malformed"},
        OscCase{"element_size_past_the_end", pad("#bundle") + i64(1) + i32(64) + PLAY_12,
                "malformed"},
        OscCase{"element_size_huge", pad("#bundle") + i64(1) + i32(0x7FFFFFFC) + PLAY_12,
                "malformed"},
        OscCase{"element_size_negative", pad("#bundle") + i64(1) + i32(0xFFFFFFFC) + PLAY_12,
                "malformed"},
        OscCase{"element_size_zero", bundle({PLAY_12}) + i32(0), "malformed"},
        OscCase{"element_size_unaligned", pad("#bundle") + i64(1) + i32(18) + PLAY_12, "malformed"},
        OscCase{"element_size_short_of_its_message",
                pad("#bundle") + i64(1) + i32(PLAY_12.size() - 4) + PLAY_12, "malformed"},
        OscCase{"element_neither_message_nor_bundle", bundle({PLAY_12, pad("play 1")}),
                "malformed"},
        // The inner bundle's element runs past the inner bundle, though not past the packet.
        OscCase{"nested_size_past_its_bundle",
                pad("#bundle") + i64(1) + i32(16 + 4 + 4) + pad("#bundle") + i64(1) +
                    i32(PLAY_12.size()) + PLAY_12,
                "malformed"},
        OscCase{"good_messages_of_a_broken_bundle",
                bundle({PLAY_12, STOPALL}) + i32(PLAY_12.size() + 4) + PLAY_12, "malformed"}),
    [](const testing::TestParamInfo<OscCase>& info) { return std::string(info.param.name); });

// The test is on the first byte alone: "/x" and an unpadded "#bundle" pass although neither is a
// complete packet. Being well formed is for parse_osc_packet to decide.
TEST(OscPacket, OnlySlashAndHashStartOsc) {
    EXPECT_TRUE(is_osc_packet("/x", 2));
    EXPECT_TRUE(is_osc_packet("#bundle", 7));
    EXPECT_FALSE(is_osc_packet("play 1", 6));
    // A leading space is not skipped, so a slash further on does not count.
    EXPECT_FALSE(is_osc_packet(" /x", 3));
    // The size is 0 although the pointer leads to a slash: the length has to be looked at before
    // the byte.
    EXPECT_FALSE(is_osc_packet("/", 0));
}

// Good packets cut, grown and with bytes changed: whatever comes of it, a packet reported
// malformed carries no command, and nothing reads outside the packet (the sanitizer builds
// see this test).
TEST(OscPacket, DamagedPacketsNeverActInPart) {
    // The seeds cover a nested bundle, a message with two arguments and a stop-all whose arguments
    // are skipped, so that damage reaches element sizes, type tags, strings, blobs and arrays.
    const std::string seeds[] = {
        bundle({PLAY_12, bundle({STOP_7, STOPALL})}),
        msg("/cvengine/play", "ih", i32(12) + i64(99)),
        msg("/cvengine/stopall", "sb[i]", pad("ab") + i32(3) + pad("xyz") + i32(1)),
    };
    // The fixed seed makes every run damage the packets in the same way, so a failure can be
    // repeated and the two totals at the end do not wander.
    std::mt19937 rng(37);
    int well_formed = 0, malformed = 0;
    for (int i = 0; i < 200000; ++i) {
        // A fresh copy each time, the three seeds taken in turn, so damage does not add up from
        // one round to the next.
        std::string p = seeds[size_t(i) % std::size(seeds)];
        // Counting down to 0 inclusive gives one to four changes: a draw of 0 still makes one, a
        // draw of 3 makes four.
        for (int n = int(rng() % 4); n >= 0; --n) {
            // The remainder needs a packet that is not empty, and it keeps the position inside the
            // packet for all four kinds of change.
            const size_t at = rng() % p.size();
            switch (rng() % 4) {
            case 0:
                // The random byte can equal the one it replaces, so some packets come through
                // unchanged and well formed.
                p[at] = char(rng());
                break;
            case 1:
                // Cuts off at least the last byte, and the whole packet when the position is 0.
                p.resize(at);
                break;
            case 2:
                // Four equal bytes keep a length that was a multiple of 4 a multiple of 4, so the
                // packet is not turned away for its size alone. They are zeros about half the
                // time, like padding.
                p.insert(at, 4, char(rng() % 2 ? 0 : rng()));
                break;
            default:
                // Flipping the top bit always changes the byte: it takes a character out of ASCII
                // and, in the first byte of a big-endian size, turns the sign.
                p[at] = char(p[at] ^ 0x80);
                break;
            }
            // This break leaves the loop of changes, unlike those in the switch. Going on with an
            // empty packet would divide by zero when the next position is drawn.
            if (p.empty())
                break;
        }
        // A copy of exactly the packet's size, so a read past it is seen.
        const std::vector<char> exact(p.begin(), p.end());
        // A packet cut to nothing is parsed too, with size 0 and a pointer that may be null.
        const OscPacket r = parse_osc_packet(exact.data(), exact.size());
        // The count is an index limit for whoever walks the commands, as effect() does, so it is
        // checked for damaged packets that still parse as well.
        ASSERT_LE(r.count, OSC_MAX_COMMANDS);
        if (r.well_formed) {
            ++well_formed;
        } else {
            // ASSERT stops at the first bad packet, rather than repeating the failure for up to
            // 200000 rounds.
            ASSERT_EQ(r.count, 0);
            ASSERT_EQ(r.ignored, 0);
            ++malformed;
        }
    }
    // These floors keep the test from passing emptily: the two totals add up to 200000, and each
    // branch above must have been taken often enough to mean something.
    EXPECT_GT(well_formed, 1000);
    EXPECT_GT(malformed, 100000);
}

} // namespace

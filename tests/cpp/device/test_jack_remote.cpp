// A show on another machine: two JACK servers joined by netjack2 over loopback stand for this
// machine (the master, which runs the engine) and a remote one. The remote machine is a device
// of the ASIO role; what reaches its capture ports is the offline render, a fixed delay later;
// and when it goes away only its own output dies.
#include <gtest/gtest.h>
#include <jack/intclient.h>
#include <jack/jack.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "tests/cpp/device/jack_server.h"
#include "tests/cpp/device/show.h"

namespace {

using Clock = std::chrono::steady_clock;
using pahost_test::eventually;

// Fixed names: jackd frees a server name only when a server of that name starts again.
constexpr const char* kMaster = "cvengine_net_master";
constexpr const char* kRemote = "cvengine_net_remote";
constexpr const char* kPeer = "cvremote"; // the remote machine's client on the master

// The test process is a client of the master only (libjack keeps one server connection per
// process): the remote server is asked about, and recorded, by processes of their own.
jack_client_t* master_client() {
    jack_test::silence_libjack();
    jack_status_t status{};
    return jack_client_open("cvengine_net_probe",
                            jack_options_t(JackNoStartServer | JackServerName), &status, kMaster);
}

// The master lists the remote machine's client.
bool peer_connected() {
    std::string ports;
    return jack_test::server_answers(kMaster, &ports) &&
           ports.find(std::string(kPeer) + ":to_slave_") != std::string::npos;
}

// A UDP port of loopback that nothing uses now, for the network transport: a fixed one could
// still be held by a server a killed run left behind.
std::string free_udp_port() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0)
        close(fd);
    return ok ? std::to_string(ntohs(a.sin_port)) : "19417";
}

// What the remote machine's capture ports carried, recorded in a process of its own.
struct RemoteRecording {
    std::vector<float> left, right;
    jack_time_t first_sound = 0;
};

constexpr const char* kRecordFile = "CV_REMOTE_RECORDING";

// Starts this program again with only the recorder below selected; it records `frames` frames of
// the remote server's capture ports into `path` and leaves "<path>.ready" once it listens.
pid_t start_remote_recorder(const std::string& path, size_t frames) {
    setenv(kRecordFile, path.c_str(), 1);
    setenv("CV_REMOTE_FRAMES", std::to_string(frames).c_str(), 1);
    const pid_t pid =
        jack_test::spawn({"/proc/self/exe", "--gtest_filter=RemoteRecorder.RecordsWhenAsked"});
    unsetenv(kRecordFile);
    return pid;
}

// Waits for the recorder process to end and reads what it recorded (empty on a failure).
RemoteRecording finish_remote_recording(pid_t pid, const std::string& path, size_t frames) {
    RemoteRecording r;
    int status = -1;
    const bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 40000);
    if (!ended) {
        jack_test::end_process(pid, SIGKILL);
        return r;
    }
    std::ifstream in(path, std::ios::binary);
    r.left.resize(frames);
    r.right.resize(frames);
    in.read(reinterpret_cast<char*>(&r.first_sound), sizeof r.first_sound);
    in.read(reinterpret_cast<char*>(r.left.data()), std::streamsize(frames * sizeof(float)));
    in.read(reinterpret_cast<char*>(r.right.data()), std::streamsize(frames * sizeof(float)));
    if (!in || status != 0)
        r = RemoteRecording{};
    return r;
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The engine's device list as Python sees it, both roles.
void print_devices(const char* when) {
    for (PaDeviceIndex d = 0; d < pahost::Pa_GetDeviceCount(); ++d)
        if (const PaDeviceInfo* i = pahost::Pa_GetDeviceInfo(d); i && i->maxOutputChannels > 0)
            std::printf("[  devices ] %s%d %s \"%s\" %d channels, %.0f Hz, latency %.1f ms\n", when,
                        d, i->hostApi == 0 ? "jack" : "alsa", i->name, i->maxOutputChannels,
                        i->defaultSampleRate, i->defaultLowOutputLatency * 1e3);
}

class NetworkedServers : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("JACK_DEFAULT_SERVER", kMaster, 1);
        std::string why;
        master_ = jack_test::start_server(
            kMaster,
            {"jackd", "-n", kMaster, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"},
            &why);
        ASSERT_GT(master_, 0) << "the master: " << why;
        // The master's side of the network transport, as `jack_load netmanager` loads it.
        const std::string port = free_udp_port();
        jack_client_t* c = master_client();
        ASSERT_NE(c, nullptr) << "no client on the master";
        jack_status_t status{};
        const std::string init = "-a 127.0.0.1 -p " + port;
        const jack_intclient_t manager =
            jack_internal_client_load(c, "netmanager", jack_options_t(JackLoadName | JackLoadInit),
                                      &status, "netmanager", init.c_str());
        jack_client_close(c);
        ASSERT_TRUE(manager != 0 && (status & JackFailure) == 0)
            << "the master's network manager does not load (status 0x" << std::hex << status << ")";
        port_ = port;
        if (joins_at_start()) {
            ASSERT_NO_FATAL_FAILURE(join());
        }
        ASSERT_EQ(pahost::Pa_Initialize(), paNoError);
    }

    void TearDown() override {
        while (pahost::Pa_Terminate() == paNoError) {
        }
        jack_test::end_process(remote_, SIGTERM, std::chrono::seconds(3));
        jack_test::end_process(master_, SIGTERM, std::chrono::seconds(3));
    }

    virtual bool joins_at_start() const { return true; }

    // The remote machine's server starts and joins the master.
    void join() {
        // The remote machine's server gives up when it finds no master at once; it is started
        // again until it has joined.
        ASSERT_FALSE(jack_test::server_answers(kRemote))
            << "a jackd named " << kRemote << " already runs (another run, or left over?)";
        const std::vector<std::string> remote = {"jackd", "-n",  kRemote, "--no-realtime",
                                                 "-d",    "net", "-a",    "127.0.0.1",
                                                 "-p",    port_, "-n",    kPeer};
        remote_ = jack_test::spawn(remote);
        ASSERT_TRUE(eventually(
            [&] {
                int st = 0;
                if (waitpid(remote_, &st, WNOHANG) == remote_)
                    remote_ = jack_test::spawn(remote);
                if (peer_connected())
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                return false;
            },
            30000))
            << "the remote machine does not join the master within 30 s";
    }

    // The remote machine's server stops (as a machine switched off): the master's network
    // manager takes its client away.
    void leave() {
        jack_test::end_process(remote_, SIGTERM, std::chrono::seconds(3));
        remote_ = -1;
        ASSERT_TRUE(eventually([] { return !peer_connected(); }, 20000))
            << "the master still lists the remote machine 20 s after it stopped";
    }

    std::string port_;
    pid_t master_ = -1;
    pid_t remote_ = -1;
};

// The device list, in the order the engine shows it; the remote machine's output records the
// show exactly, after the transport's short delay.
TEST_F(NetworkedServers, TheRemoteMachineIsADeviceThatPlaysTheShowExactly) {
    const PaDeviceIndex system = pahost_test::index_of("system", paASIO);
    const PaDeviceIndex remote = pahost_test::index_of(kPeer, paASIO);
    ASSERT_GE(system, 0);
    ASSERT_GT(remote, system); // the physical device first, then the network peers
    const PaDeviceInfo* info = pahost::Pa_GetDeviceInfo(remote);
    EXPECT_EQ(info->maxOutputChannels, 2);
    EXPECT_EQ(info->defaultSampleRate, 48000.0);
    print_devices("");

    auto buf = jack_test::show_buffer();
    const std::vector<float> expected = jack_test::offline_render(buf);
    cv::Engine e;
    const auto opened =
        e.cards().open_output(remote, false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    EXPECT_EQ(opened.device, kPeer);
    ASSERT_TRUE(e.output_alive(opened.index));

    // What leaves the engine on the master and what arrives on the remote machine, both heard
    // with the machine's clock. The dummy master may skip a cycle on a loaded machine: one of a
    // few attempts must be whole.
    int whole = 0;
    const std::string path = ::testing::TempDir() + "cvengine_remote_recording.raw";
    for (int attempt = 0; attempt < 4 && whole == 0; ++attempt) {
        const size_t frames = size_t(jack_test::kShowFrames) * 16; // 4 s
        std::remove((path + ".ready").c_str());
        const pid_t recorder = start_remote_recorder(path, frames);
        ASSERT_GT(recorder, 0);
        jack_test::Recorder sent(2, frames, kMaster);
        ASSERT_TRUE(sent.ok()) << sent.failure();
        ASSERT_TRUE(sent.connect_from("cvengine[^:]*"));
        ASSERT_TRUE(eventually([&] { return std::ifstream(path + ".ready").good(); }, 20000))
            << "the remote recorder does not listen";
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // connected for sure
        const int32_t v = jack_test::start_show(e, opened.index, buf);
        ASSERT_TRUE(eventually([&] { return jack_test::ended(e, v); }, 10000));
        const RemoteRecording heard = finish_remote_recording(recorder, path, frames);
        e.core().free_voice(v);
        if (heard.left.size() != frames) {
            std::printf("[  attempt ] the remote recorder did not finish\n");
            continue;
        }
        const bool same = jack_test::heard_as_rendered(heard.left, heard.right, frames, expected);
        whole += same;
        const double delay_ms =
            (double(heard.first_sound) - double(sent.first_sound_usecs())) * 1e-3;
        std::printf("[  timing  ] transport delay %.2f ms = %.2f periods of 256 frames "
                    "(recording %s the offline render)\n",
                    delay_ms, delay_ms * 48.0 / 256.0, same ? "equals" : "differs from");
        // Each server dates its frames by its own filtered estimate of when its cycles began,
        // and on a loaded machine the two estimates stray apart by several periods either way
        // (-27 ms seen): the delay is shown, and only a clock off by a second fails.
        EXPECT_GT(delay_ms, -1000.0);
        EXPECT_LT(delay_ms, 1000.0);
    }
    EXPECT_EQ(whole, 1) << "no recording on the remote machine matched the offline render";
    e.close_output(opened.index, nullptr);
}

// The remote machine dies while both outputs play: its output is no longer alive, closing it
// returns within the limit, and the output on the master's own device plays on.
TEST_F(NetworkedServers, ALostRemoteMachineEndsOnlyItsOwnOutput) {
    cv::Engine e;
    e.devices().set_driver_time_limit(1.0);
    const PaDeviceIndex remote = pahost_test::index_of(kPeer, paASIO);
    const PaDeviceIndex system = pahost_test::index_of("system", paASIO);
    const auto far = e.cards().open_output(remote, false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    const auto near =
        e.cards().open_output(system, false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    ASSERT_TRUE(e.output_alive(far.index) && e.output_alive(near.index));

    jack_test::end_process(remote_, SIGKILL);
    remote_ = -1;
    const auto killed = Clock::now();
    ASSERT_TRUE(eventually([&] { return !e.output_alive(far.index); }, 10000))
        << "the output of the lost machine still counts as alive";
    const double noticed = seconds_since(killed);
    const int64_t ticks = e.core().output_ticks(near.index);
    const auto t0 = Clock::now();
    e.close_output(far.index, nullptr);
    const double closed_in = seconds_since(t0);
    EXPECT_LT(closed_in, 5.0);
    EXPECT_TRUE(e.output_alive(near.index));
    EXPECT_TRUE(eventually([&] { return e.core().output_ticks(near.index) > ticks + 10; }));
    std::printf("[  timing  ] remote machine killed: its output dead after %.3f s, closed in "
                "%.3f s; the master's own output plays on\n",
                noticed, closed_in);
    e.close_output(near.index, nullptr);
}

// The master runs the show alone; a remote machine joins mid-show, leaves and comes back.
class RemoteMachineLater : public NetworkedServers {
  protected:
    bool joins_at_start() const override { return false; }
};

// The watcher hears the remote machine come and go: a refresh lists it after the devices already
// there, keeps its index as an empty place while it is away and gives it back when it returns.
// Every other index stays, and the output playing on the master's own device is never touched.
TEST_F(RemoteMachineLater, ARefreshListsAMachineThatJoinsMidShowAndKeepsItsPlace) {
    cv::Engine e;
    const PaDeviceIndex system = pahost_test::index_of("system", paASIO);
    ASSERT_GE(system, 0);
    ASSERT_EQ(pahost_test::index_of(kPeer, paASIO), -1);
    auto names = [] {
        std::vector<std::string> all;
        for (PaDeviceIndex d = 0; d < pahost::Pa_GetDeviceCount(); ++d)
            all.emplace_back(pahost::Pa_GetDeviceInfo(d)->name);
        return all;
    };
    const int count = pahost::Pa_GetDeviceCount();
    const auto show =
        e.cards().open_output(system, false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    ASSERT_TRUE(e.output_alive(show.index));
    auto plays_on = [&] {
        const int64_t ticks = e.core().output_ticks(show.index);
        return eventually([&] { return e.core().output_ticks(show.index) > ticks + 5; }, 10000) &&
               e.output_alive(show.index);
    };
    ASSERT_TRUE(plays_on()) << "the show does not play before the remote machine joins";
    print_devices("before: ");
    std::vector<std::string> before = names();
    // Nothing heard, nothing read: the list stays as it was.
    EXPECT_EQ(e.devices().update_devices(nullptr), 0);
    EXPECT_EQ(names(), before);

    ASSERT_NO_FATAL_FAILURE(join());
    EXPECT_EQ(e.devices().update_devices(nullptr), 0);
    print_devices("joined: ");
    const PaDeviceIndex remote = pahost_test::index_of(kPeer, paASIO);
    ASSERT_GT(remote, system) << "the remote machine is not listed after a refresh";
    EXPECT_EQ(pahost::Pa_GetDeviceCount(), count);
    std::vector<std::string> joined = names();
    EXPECT_EQ(before[size_t(remote)], ""); // it took an empty place
    joined[size_t(remote)] = "";
    EXPECT_EQ(joined, before) << "a device other than the new one moved";
    bool listed = false;
    for (const auto& d : e.devices().devices("asio"))
        listed |= d.index == remote && d.channels == 2 && d.channel_names.size() == 2;
    EXPECT_TRUE(listed) << "the engine's own list does not show the remote machine";
    EXPECT_TRUE(plays_on()) << "the show stopped when the remote machine joined";

    ASSERT_NO_FATAL_FAILURE(leave());
    EXPECT_EQ(e.devices().update_devices(nullptr), 0);
    print_devices("left:   ");
    EXPECT_EQ(names(), before) << "the machine that left does not leave an empty place";
    EXPECT_EQ(pahost::Pa_GetDeviceInfo(remote)->maxOutputChannels, 0);
    EXPECT_TRUE(plays_on()) << "the show stopped when the remote machine left";

    ASSERT_NO_FATAL_FAILURE(join());
    EXPECT_EQ(e.devices().update_devices(nullptr), 0);
    print_devices("back:   ");
    EXPECT_EQ(pahost_test::index_of(kPeer, paASIO), remote) << "the machine came back elsewhere";
    EXPECT_EQ(pahost_test::index_of("system", paASIO), system);
    EXPECT_TRUE(plays_on()) << "the show stopped when the remote machine came back";
    // The new device plays beside the show.
    const auto far = e.cards().open_output(remote, false, 0.01, 0, 48000.0, "asio", 2, "", nullptr);
    EXPECT_EQ(far.device, kPeer);
    EXPECT_TRUE(e.output_alive(far.index));
    e.close_output(far.index, nullptr);
    e.close_output(show.index, nullptr);
}

// The remote recorder, run only by the test above in a process of its own.
TEST(RemoteRecorder, RecordsWhenAsked) {
    const char* path = std::getenv(kRecordFile);
    if (!path)
        GTEST_SKIP() << "started by NetworkedServers in a process of its own";
    const size_t frames = std::strtoul(std::getenv("CV_REMOTE_FRAMES"), nullptr, 10);
    jack_test::Recorder rec(2, frames, kRemote);
    ASSERT_TRUE(rec.ok()) << rec.failure();
    ASSERT_TRUE(rec.connect_ports({"system:capture_1", "system:capture_2"}));
    std::ofstream(std::string(path) + ".ready").put('\n');
    ASSERT_TRUE(eventually([&] { return rec.frames() == frames; }, 30000));
    std::ofstream out(path, std::ios::binary);
    const jack_time_t first = rec.first_sound_usecs();
    out.write(reinterpret_cast<const char*>(&first), sizeof first);
    out.write(reinterpret_cast<const char*>(rec.channel(0).data()),
              std::streamsize(frames * sizeof(float)));
    out.write(reinterpret_cast<const char*>(rec.channel(1).data()),
              std::streamsize(frames * sizeof(float)));
    ASSERT_TRUE(out.good());
}

} // namespace

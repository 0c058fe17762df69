// Every test process sees only the audio devices its tests set up, nothing of the machine's:
// the machine's ALSA PCMs, cards and sound server's plug-ins, or its own JACK server, would
// otherwise enter the device lists the tests read (and a plug-in's faults their sanitizer
// reports). ALSA reads the tests' own configuration, HOME starts as an empty folder of the
// process's own (so ~/.asoundrc is a test's only when a test writes one, AlsaHome), and the
// JACK server is one no machine runs until a test names its own.
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

class IsolatedMachine {
  public:
    IsolatedMachine() {
        setenv("ALSA_CONFIG_PATH", CVENGINE_TEST_ALSA_CONFIG, 1);
        setenv("JACK_DEFAULT_SERVER", "cvengine_no_server", 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        char dir[] = "/tmp/cvengine-home-XXXXXX";
        if (mkdtemp(dir)) {
            home_ = dir;
            setenv("HOME", dir, 1);
        }
    }
    ~IsolatedMachine() {
        if (!home_.empty())
            rmdir(home_.c_str()); // left when a test left something in it
    }
    IsolatedMachine(const IsolatedMachine&) = delete;
    IsolatedMachine& operator=(const IsolatedMachine&) = delete;

  private:
    std::string home_;
};

const IsolatedMachine machine;

} // namespace

// Every test process reads the tests' own ALSA configuration and nothing of the machine's: its
// PCMs, cards and sound server's plug-ins would otherwise enter the device lists the tests
// read (and a plug-in's own faults, their sanitizer reports). HOME starts as an empty folder of
// the process's own, so ~/.asoundrc is a test's only when a test writes one (AlsaHome).
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

class TestAlsaConfiguration {
  public:
    TestAlsaConfiguration() {
        setenv("ALSA_CONFIG_PATH", CVENGINE_TEST_ALSA_CONFIG, 1);
        char dir[] = "/tmp/cvengine-home-XXXXXX";
        if (mkdtemp(dir)) {
            home_ = dir;
            setenv("HOME", dir, 1);
        }
    }
    ~TestAlsaConfiguration() {
        if (!home_.empty())
            rmdir(home_.c_str()); // left when a test left something in it
    }
    TestAlsaConfiguration(const TestAlsaConfiguration&) = delete;
    TestAlsaConfiguration& operator=(const TestAlsaConfiguration&) = delete;

  private:
    std::string home_;
};

const TestAlsaConfiguration configuration;

} // namespace

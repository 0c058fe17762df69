"""A short show for cvengine: identity for now; grows into a rendered and played show."""
import cvengine


def main():
    print(cvengine.__doc__)
    print("build:", cvengine.BUILD_INFO)
    print("PortAudio:", cvengine.portaudio_version())
    engine = cvengine.Engine()
    print(f"engine ready ({cvengine.ENGINE_BYTES} bytes, PortAudio up in {engine.init_seconds:.3f} s)")
    del engine
    print("engine released")


if __name__ == "__main__":
    main()

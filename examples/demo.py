"""What vorlume can do so far, on this machine, with nothing to configure."""

import vorlume
import vorlume._vorlume as native


def main() -> None:
    print(f"vorlume {vorlume.__version__}: native module {native.__file__}")
    print(f"  exported names: {', '.join(native.__all__)}")
    print(f"  NumPy exchange: {native._numpy_smoke()!r}")
    import vorlume.exceptions as exc

    print(f"  exception classes: {len(exc.__all__)} (base {exc.VorlumeError.__name__})")


if __name__ == "__main__":
    main()

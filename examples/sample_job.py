"""The sample job: loads the module and shows its public surface."""
import sys

import velmora._ext as ext


def main(argv):
    for name in dir(ext):
        if name.startswith("_"):
            continue
        sub = getattr(ext, name)
        print(f"{name}: {', '.join(sub.__all__)}")


if __name__ == "__main__":
    main(sys.argv[1:])

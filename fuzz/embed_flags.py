"""The compiler and linker words a fuzz target that embeds this interpreter
needs (the `@python` word of fuzz/targets): CPython's and pybind11's headers
and the interpreter's shared library, found again at run time."""
import sys
import sysconfig

import pybind11


def embed_flags():
    """As `python3-config --embed --cflags --ldflags` has them, headers only
    and without the interpreter's own optimisation flags."""
    config = sysconfig.get_config_var
    libdir = config("LIBDIR")
    version = config("LDVERSION") or sysconfig.get_python_version()
    # LIBPL holds the library where a distribution keeps it apart from
    # LIBDIR (Debian), or the static one of an interpreter built without
    # a shared one.
    folders = [f"-L{folder}" for folder in dict.fromkeys([libdir, config("LIBPL")]) if folder]
    return [f"-I{sysconfig.get_paths()['include']}", f"-I{pybind11.get_include()}",
            *folders, f"-Wl,-rpath,{libdir}", f"-lpython{version}",
            *(config("LIBS") or "").split(), *(config("SYSLIBS") or "").split()]


if __name__ == "__main__":
    sys.stdout.write(" ".join(embed_flags()) + "\n")

"""The compiler and linker words a fuzz target that embeds this interpreter
needs (the `@python` word of fuzz/targets): CPython's and pybind11's headers
and the interpreter's shared library, found again at run time."""
import sys
import sysconfig

import pybind11


def embed_flags():
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION") or sysconfig.get_python_version()
    return [f"-I{sysconfig.get_paths()['include']}", f"-I{pybind11.get_include()}",
            f"-L{libdir}", f"-Wl,-rpath,{libdir}", f"-lpython{version}", "-ldl", "-lm"]


if __name__ == "__main__":
    sys.stdout.write(" ".join(embed_flags()) + "\n")

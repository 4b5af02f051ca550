"""The extension miraveltoken._engine, built by the project's CMake (the one build of the engine
and its binding) for the interpreter that runs pip, and copied where setuptools packs it. The
version is the engine's, from its C header, as every other package of the project takes it."""

import os
import pathlib
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

PACKAGE = pathlib.Path(__file__).resolve().parent
SOURCE = PACKAGE.parent  # the checkout: pip builds in place


def engine_version():
    header = (SOURCE / "engine" / "include" / "miraveltoken" / "miraveltoken.h").read_text()
    parts = [re.search(rf"^#define MT_VERSION_{part} (\d+)$", header, re.M).group(1)
             for part in ("MAJOR", "MINOR", "PATCH")]
    return ".".join(parts)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = ["cmake", "-S", str(SOURCE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", f"-DPython3_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "miraveltoken_python",
                        "--parallel", str(os.cpu_count() or 1)], check=True)
        built = next((build / "python" / "miraveltoken").glob("_engine*.so"))
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=engine_version(),
      ext_modules=[Extension("miraveltoken._engine", sources=[])],
      cmdclass={"build_ext": CMakeBuild})

"""Builds the compiled core of the Python package with the project's own CMake build.

The version is the project's (CMakeLists.txt). VOZODUDOVUDI_PREBUILT may name a module already
built by the CMake build (build/python/vozodudovudi/_vozodudovudi*.so): it is packaged as it is,
with the DICOM reader module VOZODUDOVUDI_PREBUILT_DICOM names (build/src/app/libkiv_dicom.so).
"""
import os
import re
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))
DICOM_MODULE = "libkiv_dicom.so"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(\S+ VERSION ([0-9.]+)", f.read()).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        module = os.environ.get("VOZODUDOVUDI_PREBUILT")
        dicom = os.environ.get("VOZODUDOVUDI_PREBUILT_DICOM")
        if not module:
            build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
            jobs = str(min(os.cpu_count() or 2, 4))
            subprocess.check_call(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release",
                                   "-DKIV_BUILD_TESTS=OFF", "-DKIV_BUILD_BENCH=OFF",
                                   "-DPython_EXECUTABLE=" + sys.executable])
            subprocess.check_call(["cmake", "--build", build_dir, "--target", "_vozodudovudi", "kiv_dicom", "-j", jobs])
            dicom = os.path.join(build_dir, "src", "app", DICOM_MODULE)
            folder = os.path.join(build_dir, "python", "vozodudovudi")
            module = next(os.path.join(folder, f) for f in os.listdir(folder) if f.startswith("_vozodudovudi."))
        shutil.copyfile(module, target)
        # The DICOM reader module, loaded from next to the package's module at the first series read.
        if dicom:
            shutil.copyfile(dicom, os.path.join(os.path.dirname(target), DICOM_MODULE))


setup(version=project_version(), ext_modules=[Extension("vozodudovudi._vozodudovudi", sources=[])],
      cmdclass={"build_ext": CMakeBuild})

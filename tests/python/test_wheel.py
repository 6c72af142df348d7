"""The wheel as a user builds it offline (the modules the build made are packaged as they are, so
the test does not compile the libraries again), installed into a fresh venv and imported there."""
import os
import shutil
import subprocess
import sys

SOURCE = os.environ["KIV_SOURCE_DIR"]


def test_wheel_builds_installs_into_a_venv_and_imports(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    for name in ("setup.py", "pyproject.toml", "CMakeLists.txt", "README.md"):
        shutil.copy(os.path.join(SOURCE, name), tree / name)
    shutil.copytree(os.path.join(SOURCE, "python"), tree / "python",
                    ignore=shutil.ignore_patterns("__pycache__", "*.egg-info"))
    env = dict(os.environ, VOZODUDOVUDI_PREBUILT=os.environ["KIV_MODULE"],
               VOZODUDOVUDI_PREBUILT_DICOM=os.environ["KIV_DICOM_MODULE"])
    env.pop("PYTHONPATH", None)
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", ".", "-w", "dist"],
                   cwd=tree, env=env, check=True, capture_output=True)
    wheels = list((tree / "dist").glob("vozodudovudi-*.whl"))
    assert len(wheels) == 1
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", str(venv)], check=True)
    python = str(venv / "bin" / "python")
    subprocess.run([python, "-m", "pip", "install", "--no-index", "--quiet", str(wheels[0])], env=env, check=True)
    done = subprocess.run([python, "-c", "import vozodudovudi as v, numpy as np; print(v.__file__);"
                           "print(v.dice(np.eye(4, dtype=np.int16)[:, :, None], np.eye(4, dtype=np.int16)[:, :, None],"
                           " affine=np.eye(4)))"], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    where, scores = done.stdout.splitlines()
    assert where.startswith(str(venv))
    # DICOM series are read through a module loaded from next to the package's own.
    assert os.path.isfile(os.path.join(os.path.dirname(where), "libkiv_dicom.so"))
    assert scores == "({1: 1.0}, 1.0)"

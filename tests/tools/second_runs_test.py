#!/usr/bin/env python3
"""scripts/second-runs against a real CTest run with --repeat until-pass:2: it names the
tests that failed and then passed (a time-out counts as a failure), not those that
passed at once or failed twice, and never reads what a test printed."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "second-runs"))

# Each "once" test fails on its first run (leaving a marker) and passes on the next.
PROJECT = r"""
cmake_minimum_required(VERSION 3.20)
project(second_runs NONE)
enable_testing()
function(once name body)
  add_test(NAME ${name} COMMAND sh -c "if [ -f ${CMAKE_BINARY_DIR}/${name}.ran ]; then exit 0; fi; touch ${CMAKE_BINARY_DIR}/${name}.ran; ${body}")
endfunction()
# Its output imitates the log's own lines: they must not count as runs or results.
once(flaky_printing "printf '1/9 Testing: ghost\\nTest Passed.\\n'; exit 1")
once(slow_once "sleep 5")
set_tests_properties(slow_once PROPERTIES TIMEOUT 1)
add_test(NAME steady COMMAND sh -c "echo '1/9 Testing: ghost'; exit 0")
add_test(NAME broken COMMAND sh -c "exit 1")
"""


def run_case(project_text: str, expect: str) -> None:
    with tempfile.TemporaryDirectory() as tmp:
        src, build = os.path.join(tmp, "src"), os.path.join(tmp, "build")
        os.mkdir(src)
        with open(os.path.join(src, "CMakeLists.txt"), "w") as f:
            f.write(project_text)
        subprocess.run(["cmake", "-S", src, "-B", build], check=True, stdout=subprocess.DEVNULL)
        # The run fails (one test fails twice); only its log matters here.
        subprocess.run(["ctest", "--test-dir", build, "-j", "4", "--repeat", "until-pass:2"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        out = subprocess.run(["bash", SCRIPT, log], check=True, capture_output=True, text=True).stdout
        if out != expect + "\n":
            sys.exit(f"second-runs said {out!r}, expected {expect!r}")


run_case(PROJECT, "passed only at their second run (2): flaky_printing, slow_once")
run_case(PROJECT.split("# Its output")[0] + 'add_test(NAME steady COMMAND sh -c "exit 0")\n', "no test needed a second run")
print("ok")

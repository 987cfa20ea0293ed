#!/usr/bin/env python3
"""The layering check of scripts/lint, run on small trees made for each case and on this checkout."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

LINT = pathlib.Path(__file__).resolve().parent.parent / "lint"

# One library per layer, each with one public header, a testing library beside the core, and the
# host's probe in the host's testing library, used by a test of the host.
BASE_TREE = {
    "libs/wirebench-core/CMakeLists.txt": "",
    "libs/wirebench-core/include/wirebench/core/comm.hpp": "#pragma once\n",
    "libs/wirebench-core/testing/include/wirebench/testing/runtime.hpp": '#include "wirebench/core/comm.hpp"\n',
    "libs/wirebench-tls/CMakeLists.txt": "",
    "libs/wirebench-tls/include/wirebench/tls/tls.hpp": '#include "wirebench/core/comm.hpp"\n',
    "host/wirebench-host/CMakeLists.txt": "",
    "host/wirebench-host/include/wirebench/host/host.hpp": "#include <wirebench/core/comm.hpp>\n",
    "host/wirebench-host/src/connect.cpp": '#include "wirebench/comm/tcp.hpp"\n#include "wirebench/io/modbus.hpp"\n',
    "host/wirebench-host/testing/include/wirebench/host/testing/host_probe.hpp":
        '#include "wirebench/host/host.hpp"\n\nstruct HostProbe {\n};\n',
    "host/wirebench-host/tests/state_test.cpp": '#include "wirebench/host/testing/host_probe.hpp"\n',
    "comm/comm-tcp/CMakeLists.txt": "",
    "comm/comm-tcp/include/wirebench/comm/tcp.hpp": '#include "wirebench/tls/tls.hpp"\n',
    "io/io-modbus/CMakeLists.txt": "",
    "io/io-modbus/include/wirebench/io/modbus.hpp": '#include "wirebench/core/comm.hpp"\n',
    "io/io-modbus/src/modbus.cpp": '#include "wirebench/io/modbus.hpp"\n#include "wirebench/comm/tcp.hpp"\n',
    "io/io-modbus/tests/modbus_test.cpp": '#include "wirebench/testing/runtime.hpp"\n#include "wirebench/comm/tcp.hpp"\n',
    "loaders/loader-modbus/CMakeLists.txt": "",
    "loaders/loader-modbus/src/load.cpp": '#include "wirebench/io/modbus.hpp"\n',
    "hosts/desktop/CMakeLists.txt": "",
    "hosts/desktop/src/main.cpp": '#include "wirebench/host/host.hpp"\n#include "wirebench/io/modbus.hpp"\n',
}

# (what is added to the base tree, text the check must print or None when the tree is fine)
CASES = [
    ("nothing", {}, None),
    ("driver includes the host",
     {"io/io-modbus/src/bad.cpp": '#include "wirebench/host/host.hpp"\n'},
     "io/io-modbus/src/bad.cpp:1: io/io-modbus (drivers) includes wirebench/host/host.hpp of host/wirebench-host (host)"),
    ("public header of a transport includes a driver",
     {"comm/comm-tcp/include/wirebench/comm/udp.hpp": '#pragma once\n\n#include <wirebench/io/modbus.hpp>\n'},
     "comm/comm-tcp/include/wirebench/comm/udp.hpp:3: comm/comm-tcp (transports) includes wirebench/io/modbus.hpp"),
    ("core includes a base library",
     {"libs/wirebench-core/src/x.cpp": '#include "wirebench/tls/tls.hpp"\n'},
     "libs/wirebench-core (core) includes wirebench/tls/tls.hpp of libs/wirebench-tls (base)"),
    ("library code includes a testing header",
     {"comm/comm-tcp/src/tcp.cpp": '#include "wirebench/testing/runtime.hpp"\n'},
     "comm/comm-tcp/src/tcp.cpp:1: wirebench/testing/runtime.hpp is a testing header, for tests only"),
    ("test of a transport includes a driver",
     {"comm/comm-tcp/tests/tcp_test.cpp": '#include "wirebench/io/modbus.hpp"\n'},
     "comm/comm-tcp/tests/tcp_test.cpp:1: comm/comm-tcp (transports) includes wirebench/io/modbus.hpp"),
    ("header no library has",
     {"io/io-modbus/src/y.cpp": '#include "wirebench/io/gone.hpp"\n'},
     "io/io-modbus/src/y.cpp:1: wirebench/io/gone.hpp is no library's public header"),
    ("library folder under libs/ without a layer",
     {"libs/wirebench-new/CMakeLists.txt": ""},
     "libs/wirebench-new: library folder has no layer"),
    ("two libraries export one header",
     {"comm/comm-udp/CMakeLists.txt": "", "comm/comm-udp/include/wirebench/comm/tcp.hpp": "#pragma once\n"},
     "wirebench/comm/tcp.hpp is exported by comm/comm-tcp too"),
    ("the host's probe among its public headers",
     {"host/wirebench-host/include/wirebench/host/probe.hpp": '#pragma once\n\nstruct HostProbe {\n};\n'},
     "host/wirebench-host/include/wirebench/host/probe.hpp:3: HostProbe opens a class's private state: it belongs in"
     " a testing library"),
    ("a probe in a library's source",
     {"comm/comm-tcp/src/tcp_probe.cpp": 'class TcpProbe : public Base {\n};\n'},
     "comm/comm-tcp/src/tcp_probe.cpp:1: TcpProbe opens a class's private state"),
    ("the shell includes the host's probe",
     {"hosts/desktop/src/commands.cpp": '#include "wirebench/host/testing/host_probe.hpp"\n'},
     "hosts/desktop/src/commands.cpp:1: wirebench/host/testing/host_probe.hpp is a testing header, for tests only"),
    ("a probe declared only, in a public header", {"host/wirebench-host/include/wirebench/host/fwd.hpp": "struct HostProbe;\n"},
     None),
    ("driver includes a driver of its own layer", {"io/io-other/CMakeLists.txt": "",
                                                   "io/io-other/src/o.cpp": '#include "wirebench/io/modbus.hpp"\n'},
     None),
]


def lint(root):
    return subprocess.run([sys.executable, str(LINT), "--root", str(root)], capture_output=True, text=True)


class LayeringTest(unittest.TestCase):
    def test_cases(self):
        for name, extra, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                for rel, text in {**BASE_TREE, **extra}.items():
                    (root / rel).parent.mkdir(parents=True, exist_ok=True)
                    (root / rel).write_text(text)
                run = lint(root)
                if expected is None:
                    self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                else:
                    self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
                    self.assertIn(expected, run.stdout)
                    self.assertIn("break the layering", run.stdout)

    def test_this_checkout(self):
        run = lint(LINT.parent.parent)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)


if __name__ == "__main__":
    unittest.main()

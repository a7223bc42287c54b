"""PAINEL.INI as the packages ship it: it names every setting the server reads and no other, and
the built server starts from it as shipped and with every setting it lists set to the value shown."""

import os
import re
import unittest

from painel import Painel

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
SHIPPED = os.path.join(ROOT, "packaging", "PAINEL.INI")
# Settings that name a file: their value is an example, not a default.
EXAMPLES = {"Chaves", "Certificado"}


def settings_read():
    """The keys the server reads, as src/core/config.cpp reads them."""
    with open(os.path.join(ROOT, "src", "core", "config.cpp"), encoding="utf-8") as f:
        return set(re.findall(r'\bRead(?:Text|Size|Switch)\(ini, "(\w+)"', f.read()))


def shipped():
    with open(SHIPPED, encoding="utf-8") as f:
        return f.read()


class ShippedSettings(unittest.TestCase):
    def test_every_setting_read_is_listed_and_nothing_else(self):
        read = settings_read()
        self.assertGreater(len(read), 10, "the settings could not be found in config.cpp")
        listed = re.findall(r"(?m)^;?(\w+)=", shipped())
        self.assertEqual(len(listed), len(set(listed)), f"a setting is listed twice: {sorted(listed)}")
        self.assertEqual(set(listed) - read, set(), "listed but never read")
        self.assertEqual(read - set(listed), set(), "read but not listed")

    def test_the_server_starts_from_it_as_shipped_and_with_every_value_shown(self):
        as_shipped = re.sub(r"(?m)^Porta=5414$", "Porta=0", shipped())
        every_value = re.sub(r"(?m)^;(\w+)=", lambda m: m[0] if m[1] in EXAMPLES else f"{m[1]}=", as_shipped)
        self.assertNotRegex(every_value, r"(?m)^;(?!Chaves|Certificado)\w+=")
        for name, ini in (("as shipped", as_shipped), ("every value shown", every_value)):
            with self.subTest(name):
                painel = Painel(ini)
                self.addCleanup(painel.close)
                painel.start()
                self.assertEqual(painel.stop(), 0, "\n".join(painel.lines))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""An outside program's view of the process-register file.

layout FILE  prints one line per element below the top: its path, then for a value element
             type, size and text ("path type=T size=S text=X"); parsing it must succeed.
write FILE   writes a register with the key root/py holding three values of each type.
parse FILE   exits 0 when the file parses as XML with the top element processregister.
"""
import os
import sys
import xml.etree.ElementTree as ET


def layout(path):
    with open(path, "rb") as f:
        head = f.read(5)
    print("declaration" if head == b"<?xml" else "no declaration")
    top = ET.parse(path).getroot()
    print(top.tag, "attributes=%d" % len(top.attrib))

    def walk(element, prefix):
        for child in element:
            name = prefix + "/" + child.tag
            if "type" in child.attrib:
                print("%s type=%s size=%s text=%s" % (name, child.get("type"), child.get("size"), child.text or ""))
            else:
                print(name)
            walk(child, name)

    walk(top, "")


def write(path):
    text = ("<?xml version=\"1.0\" ?>\n<processregister>\n  <root>\n    <py>\n"
            "      <bytes type=\"3\" size=\"3\">0x01abff</bytes>\n"
            "      <number type=\"2\" size=\"4\">4294967295</number>\n"
            "      <text type=\"1\" size=\"12\">hello</text>\n"
            "    </py>\n  </root>\n</processregister>\n")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(path + ".tmp", path)


def parse(path):
    top = ET.parse(path).getroot()
    sys.exit(0 if top.tag == "processregister" else 1)


if __name__ == "__main__":
    {"layout": layout, "write": write, "parse": parse}[sys.argv[1]](sys.argv[2])

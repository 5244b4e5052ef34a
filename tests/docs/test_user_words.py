"""The words a user reads for the options page's fields are the page's own: the README's
table of the fields and INSTALL.txt's list name each label of the dialog, in the dialog's
order, and no field the dialog does not have. A user told to fill in "Server" looks for
a field that is not there.
"""

import pathlib
import re
import unittest

TREE = pathlib.Path(__file__).resolve().parents[2]


def DialogLabels():
    text = (TREE / "res" / "options.rc").read_text(encoding="utf-8")
    return re.findall(r'^\s*LTEXT\s+"([^"]+)"', text, re.MULTILINE)


def Section(text, heading, underline=False):
    """The lines of one section: a Markdown '## heading', or a heading underlined with dashes."""
    lines = text.splitlines()
    if underline:
        start = next(i for i, line in enumerate(lines) if line == heading and lines[i + 1].startswith("---")) + 2
        end = next((i for i in range(start, len(lines) - 1) if lines[i + 1].startswith("---")), len(lines))
    else:
        start = lines.index("## " + heading) + 1
        end = next((i for i in range(start, len(lines)) if lines[i].startswith("## ")), len(lines))
    return lines[start:end]


def ReadmeFields():
    rows = [line for line in Section((TREE / "README.md").read_text(encoding="utf-8"), "Settings")
            if line.startswith("|")]
    # The header row and the rule under it name no field.
    return [row.split("|")[1].strip() for row in rows[2:]]


def InstallFields():
    lines = Section((TREE / "packaging" / "INSTALL.txt.in").read_text(encoding="utf-8"), "Setting it up",
                    underline=True)
    # A field's entry starts two blanks in, its name then two or more blanks before its text;
    # the lines that carry its text on start further in.
    return [match.group(1) for match in (re.match(r"^  (\S.*?)\s{2,}\S", line) for line in lines) if match]


class UserWordsTest(unittest.TestCase):
    def test_the_fields_are_named_as_the_dialog_names_them(self):
        labels = DialogLabels()
        self.assertEqual(len(labels), 3, "the dialog's labels were not found in res/options.rc")
        cases = [
            ("the README's table of the fields", ReadmeFields),
            ("INSTALL.txt's list of the fields", InstallFields),
        ]
        for label, fields in cases:
            with self.subTest(label):
                self.assertEqual(fields(), labels)


if __name__ == "__main__":
    unittest.main()

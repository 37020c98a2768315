#!/usr/bin/env python3
"""Builds the Windows installer: wixl makes the MSI from korvane-migration.wxs and the files
of FOLDER (the programs, the guide, the README and migrations.conf.sample, as the zip holds
them), then this script adds what wixl 0.101 cannot express, by exporting tables (msiinfo
export), changing them and importing them again (msibuild -i):

- the PATH entry: an Environment row that puts the program folder in front of the system
  PATH and takes it away at uninstall, with the actions that write and remove it;
- the task-file search: AppSearch finds an existing config\\migrations.conf and sets
  TASKFILEFOUND, and the sample task file's component is installed only without it
  (wixl knows neither a file search nor a component condition, and it ignores
  NeverOverwrite, so an existing task file would be replaced);
- permanent components for the data folder and the sample task file (wixl ignores
  Permanent): no uninstall or upgrade removes them;
- a rebuild of the same version replaces the installed one (wixl ignores
  AllowSameVersionUpgrades): without it both would be installed side by side.

Usage: make_msi.py FOLDER VERSION MSI
"""
import pathlib
import subprocess
import sys
import tempfile

PERMANENT = 0x10
NEVER_OVERWRITE = 0x80
VERSION_MAX_INCLUSIVE = 0x200

DATA_FOLDER_COMPONENTS = ("ConfigFolder", "LogFolder", "StatusFolder", "CopyToolLogFolder")
TASK_FILE_SIGNATURE = "TaskFileSignature"

NEW_TABLES = {
    # name: (column names, column types, key columns)
    "Environment": (["Environment", "Name", "Value", "Component_"], ["s72", "l255", "L255", "s72"],
                    ["Environment"]),
    "DrLocator": (["Signature_", "Parent", "Path", "Depth"], ["s72", "S72", "S255", "I2"],
                  ["Signature_", "Parent", "Path"]),
    "AppSearch": (["Property", "Signature_"], ["s72", "s72"], ["Property", "Signature_"]),
}


class Table:
    def __init__(self, name, columns, types, keys, rows):
        self.name, self.columns, self.types, self.keys, self.rows = name, columns, types, keys, rows

    def row(self, **match):
        """The one row whose columns have the given values."""
        found = [r for r in self.rows if all(r[self.columns.index(k)] == v for k, v in match.items())]
        if len(found) != 1:
            raise SystemExit(f"make_msi: {self.name}: {len(found)} rows match {match}")
        return found[0]

    def set(self, row, column, value):
        row[self.columns.index(column)] = str(value)

    def get(self, row, column):
        return row[self.columns.index(column)]

    def add(self, *values):
        if any(list(values) == r for r in self.rows):
            return
        self.rows.append([str(v) for v in values])

    def idt(self):
        lines = ["\t".join(self.columns), "\t".join(self.types),
                 "\t".join([self.name] + self.keys)]
        return "\r\n".join(lines + ["\t".join(r) for r in self.rows]) + "\r\n"


def export(msi, name):
    listed = subprocess.run(["msiinfo", "tables", msi], check=True, capture_output=True,
                            text=True).stdout.split()
    if name not in listed:
        columns, types, keys = NEW_TABLES[name]
        return Table(name, columns, types, keys, [])
    text = subprocess.run(["msiinfo", "export", msi, name], check=True, capture_output=True,
                          text=True).stdout
    lines = text.replace("\r\n", "\n").rstrip("\n").split("\n")
    head = lines[2].split("\t")
    return Table(name, lines[0].split("\t"), lines[1].split("\t"), head[1:],
                 [line.split("\t") for line in lines[3:]])


def import_tables(msi, tables):
    with tempfile.TemporaryDirectory() as folder:
        files = []
        for table in tables:
            path = pathlib.Path(folder) / f"{table.name}.idt"
            path.write_bytes(table.idt().encode("utf-8"))
            files.append(str(path))
        subprocess.run(["msibuild", msi] + [a for f in files for a in ("-i", f)], check=True)


def finish(msi):
    components = export(msi, "Component")
    for name in DATA_FOLDER_COMPONENTS:
        row = components.row(Component=name)
        components.set(row, "Attributes", int(components.get(row, "Attributes")) | PERMANENT)
    sample = components.row(Component="SampleTaskFile")
    components.set(sample, "Attributes",
                   int(components.get(sample, "Attributes")) | PERMANENT | NEVER_OVERWRITE)
    components.set(sample, "Condition", "NOT TASKFILEFOUND")

    signatures = export(msi, "Signature")
    signatures.add(TASK_FILE_SIGNATURE, "migrations.conf", "", "", "", "", "", "", "")
    locators = export(msi, "DrLocator")
    locators.add(TASK_FILE_SIGNATURE, "", "[CommonAppDataFolder]korvane-migration\\config", 0)
    searches = export(msi, "AppSearch")
    searches.add("TASKFILEFOUND", TASK_FILE_SIGNATURE)

    environment = export(msi, "Environment")
    # "=": set at install, "-": taken away at uninstall, "*": the system's variable;
    # ";[~]" puts ours in front of the value there. Not appended: wine 8's msiexec takes an
    # appended entry away without its ";", so every uninstall (an upgrade too) leaves an
    # empty entry at the end, the next install appends after it, and wine's cmd looks no
    # further than an empty entry. A leading entry goes away with its ";".
    environment.add("SystemPath", "=-*PATH", "[INSTALLDIR];[~]", "Programs")

    execute = export(msi, "InstallExecuteSequence")
    ui = export(msi, "InstallUISequence")
    for sequence, action, number in ((execute, "AppSearch", 50), (ui, "AppSearch", 50),
                                     (execute, "RemoveEnvironmentStrings", 3300),
                                     (execute, "WriteEnvironmentStrings", 5200)):
        if not any(r[0] == action for r in sequence.rows):
            sequence.add(action, "", number)

    upgrade = export(msi, "Upgrade")
    row = upgrade.row(ActionProperty="WIX_UPGRADE_DETECTED")
    upgrade.set(row, "Attributes", int(upgrade.get(row, "Attributes")) | VERSION_MAX_INCLUSIVE)

    properties = export(msi, "Property")
    secure = properties.row(Property="SecureCustomProperties")
    properties.set(secure, "Value", properties.get(secure, "Value") + ";TASKFILEFOUND")

    import_tables(msi, [components, signatures, locators, searches, environment, execute, ui,
                        upgrade, properties])


def make(folder, version, msi):
    wxs = pathlib.Path(__file__).with_name("korvane-migration.wxs")
    # wixl takes each file's Source relative to its working folder, never an absolute one.
    subprocess.run(["wixl", "-a", "x64", "-D", f"Version={version}", "-o",
                    str(pathlib.Path(msi).resolve()), str(wxs.resolve())], check=True, cwd=folder)
    finish(msi)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        raise SystemExit(__doc__)
    make(*sys.argv[1:])

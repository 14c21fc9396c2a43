"""python -m vexil: the `vexil` command (see vexil.cli); without a subcommand it runs the demo."""

from vexil.cli import entry_point

if __name__ == "__main__":
    entry_point()

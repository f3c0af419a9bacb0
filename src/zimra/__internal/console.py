"""The `zimra` console command: runs the command line and turns what the
command came to into the process's exit status."""

from zimra.__internal import outcome


def run():
    outcome.reset()
    try:
        from zimra.__internal import cli

        cli.main()
    except KeyboardInterrupt:
        # Only the pause between two attempts of the version request gets
        # here; the commands report their own interruptions.
        print()
        return outcome.CANCELLED
    return outcome.status

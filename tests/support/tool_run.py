"""The outcome of one run of the publisher's tool, as the tests read it."""


class Run:
    def __init__(self, completed):
        self.code = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr

    @property
    def reason(self):
        """The first line on standard error: the detail text of a refusal."""
        return self.stderr.splitlines()[0] if self.stderr else ""

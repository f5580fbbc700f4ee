"""Archives for the package policy: a small ZIP writer that can state any
lie a hostile archive tells (`zipwriter`), and the hostile-archive corpus
built with it (`hostile`)."""

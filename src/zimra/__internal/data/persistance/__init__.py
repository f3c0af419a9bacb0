# "persistance" is spelt as the package's importers spell it.

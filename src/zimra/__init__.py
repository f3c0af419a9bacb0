"""zimra: client side of the zimra computer-vision platform."""

PACKAGE_VERSION = "1.0.0"

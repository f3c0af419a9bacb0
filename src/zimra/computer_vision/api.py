"""Base of computer-vision algorithms."""
from zimra.api import DeepLearningAPI

# The field's folder name, the one algorithms and datasets are installed under.
FIELD_NAME = "computer-vision"


class ComputerVisionAPI(DeepLearningAPI):
    def __init__(self, name, version="default"):
        super().__init__(name, version=version)
        self.field_name = FIELD_NAME

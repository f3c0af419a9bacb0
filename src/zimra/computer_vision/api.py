"""Base of computer-vision algorithms."""
from zimra.api import DeepLearningAPI


class ComputerVisionAPI(DeepLearningAPI):
    def __init__(self, name, version="default"):
        super().__init__(name, version=version)
        self.field_name = "computer_vision"

"""Base class of the computer-vision algorithm APIs."""

from zimra.api import DeepLearningAPI

# The field's folder name, the one the training sessions install under.
FIELD_NAME = "computer-vision"


class ComputerVisionAPI(DeepLearningAPI):
    def __init__(self, algorithm_name):
        super().__init__(algorithm_name)
        self.field_name = FIELD_NAME

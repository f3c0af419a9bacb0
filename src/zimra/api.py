"""Base class of every algorithm API."""

from abc import ABC


class DeepLearningAPI(ABC):
    def __init__(self, algorithm_name):
        self.algorithm_name = algorithm_name

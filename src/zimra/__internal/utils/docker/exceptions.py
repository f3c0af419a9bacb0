"""Failures of algorithm images and algorithm containers."""


class DockerError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class DockerImageNotFound(DockerError):
    pass


class DockerImageRemovalError(DockerError):
    pass


class DockerImageLoadError(DockerError):
    pass


class DockerImageLoadCancelled(DockerError):
    pass


class DockerContainerNotFound(DockerError):
    pass


class DockerEngineUnreachable(DockerError):
    pass

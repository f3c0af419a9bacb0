"""Failures of the file and data operations, each built from one message."""


class FileOperationError(Exception):
    def __init__(self, message):
        super().__init__(message)
        self.message = message


class FolderCreationError(FileOperationError):
    pass


class FolderCopyError(FileOperationError):
    pass


class FileCopyError(FileOperationError):
    pass


class FileRenameError(FileOperationError):
    pass


class FileRemovalError(FileOperationError):
    pass


class FolderRemovalError(FileOperationError):
    pass


class JSONFileCreationError(FileOperationError):
    pass


class JSONFileParseError(FileOperationError):
    pass


class YAMLFileParseError(FileOperationError):
    pass


class YAMLFileCreationError(FileOperationError):
    pass


class TXTFileCreationError(FileOperationError):
    pass

"""Records of the local database."""

from sqlalchemy import Boolean, Integer, String
from sqlalchemy.orm import DeclarativeBase, Mapped, mapped_column


class Base(DeclarativeBase):
    pass


class Account(Base):
    __tablename__ = "accounts"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    username: Mapped[str] = mapped_column(String, unique=True)
    token: Mapped[str] = mapped_column(String)
    is_main: Mapped[bool] = mapped_column(Boolean, default=True)
    project_key: Mapped[str | None] = mapped_column(String, nullable=True)

    def __repr__(self):
        # The token stays out of every printed form of the record.
        return f"Account(username={self.username!r}, is_main={self.is_main!r})"


class Algorithm(Base):
    __tablename__ = "algorithms"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    name: Mapped[str] = mapped_column(String, unique=True)
    field_name: Mapped[str] = mapped_column(String)
    subfield_name: Mapped[str] = mapped_column(String)
    label_format: Mapped[str] = mapped_column(String)


class ApiSettings(Base):
    __tablename__ = "api_settings"

    id: Mapped[int] = mapped_column(Integer, primary_key=True)
    version: Mapped[str] = mapped_column(String)
    api_base_url: Mapped[str] = mapped_column(String)
    ws_api_base_url: Mapped[str] = mapped_column(String)

    def get_version(self):
        return self.version

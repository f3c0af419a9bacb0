"""Damaged local databases, as a disk fault or an interrupted copy leaves
them: a file of bytes that were never a database, and a real zimra database
cut off halfway."""
import os
import sqlite3

from sqlalchemy import create_engine

from zimra.__internal.data.persistance.models import Base

KINDS = ("garbage", "truncated")


def damage(path, kind):
    """Writes a damaged database of `kind` at `path`; returns its bytes."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if kind == "garbage":
        content = bytes((at * 37 + 11) % 256 for at in range(3000))
    else:
        whole = path + ".whole"
        engine = create_engine(f"sqlite:///{whole}")
        Base.metadata.create_all(engine)
        engine.dispose()
        connection = sqlite3.connect(whole)
        with connection:
            connection.executemany("INSERT INTO accounts (username, token, is_main) VALUES (?, ?, 1)",
                                   [(f"user-{at}", "t" * 200) for at in range(50)])
            connection.execute("INSERT INTO api_settings (version, api_base_url, ws_api_base_url) "
                               "VALUES ('v1', 'https://api.zimra.ai/v1', 'wss://api.zimra.ai/v1/ws')")
        connection.close()
        with open(whole, "rb") as file:
            content = file.read()
        os.remove(whole)
        content = content[:len(content) // 2]
    with open(path, "wb") as file:
        file.write(content)
    return content

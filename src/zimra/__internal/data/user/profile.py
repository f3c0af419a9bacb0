"""Profile holder: the logged-in user's profile, kept in memory for the process.

A value of None means that part of the profile has not been loaded.
"""
user_id = None
plan_name = None
error_logging = None


def set_id(value):
    global user_id
    user_id = value


def set_plan_name(value):
    global plan_name
    plan_name = value


def set_error_logging(value):
    global error_logging
    error_logging = value

"""A stand-in for the account store and the credential store at once."""


class Credentials:
    def __init__(self, logged_in=True, token="test-token"):
        self.logged_in = logged_in
        self.token = token
        self.token_reads = 0

    def at_least_one_exists(self):
        return self.logged_in

    def get_authorization_token(self):
        self.token_reads += 1
        return self.token

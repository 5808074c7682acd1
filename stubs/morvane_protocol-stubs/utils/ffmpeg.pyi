from collections.abc import Sequence


DEFAULT_PROTOCOL_WHITELIST: str = 'https,tcp,tls,crypto'

def redact_args(args: Sequence[str]) -> list[str]:
    """
    Return a copy of args with any Authorization header value replaced by ***REDACTED***.
    """

"""Client library of the Morvane platform (local stand-in).

Offers what runners need of the platform client: `morvane.client.base.BaseClient` (credentials,
authentication metadata, gRPC stub and channel), `morvane.client.input.Inputs` (annotation upload)
and the shared logger of `morvane.utils.logging`.
"""

__version__ = "0.1.0"

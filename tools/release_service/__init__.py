"""Release service of the Tarnwick Launcher: answers the setup's release
metadata query and serves package files with range requests, over HTTPS or,
for tests, plain HTTP. Tests drive it in-process (`ReleaseService`, with the
faults of `release_service.faults` and certificates from
`release_service.pki`); a person runs it with `python3 -m release_service`.
"""

from . import faults
from .faults import Fault
from .ranges import parse_range
from .service import Headers, MetadataReply, ReleaseService, Request

__all__ = ["Fault", "Headers", "MetadataReply", "ReleaseService", "Request", "faults",
           "parse_range"]

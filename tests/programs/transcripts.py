"""What PelorinServer and PelorinClient print, as plain text with "\n"."""

import re

SERVER_BANNER = ("--- Pelorin Server ---\n"
                 "Pelorin init...OK \n"
                 "Pelorin creating server...OK - Server ID: 0 \n"
                 "Waiting client requests...\n\n")
SERVER_TEARDOWN = "Pelorin destroy server...OK \nPelorin deinit...OK \n"

CLIENT_BANNER = ("--- Pelorin Client ---\n"
                 "Pelorin init...OK \n"
                 "Pelorin creating client...OK - Client ID: 0 \n"
                 "Pelorin creating connection...OK \n\n")
ANSWERED = "Sending: client 0 - Response: HELLO client 0 !!!\n"
UNANSWERED = "Sending: client 0 - Error: NO RESPONSE FROM SERVER \n"
PRESS_ANY_KEY = "Press any key... \n"


def server_transcript(requests):
    """A whole run of the server that served requests and was then stopped."""
    return SERVER_BANNER + "".join(f"Request: {text} \n" for text in requests) + SERVER_TEARDOWN


def client_transcript(lines, total_ms):
    """A whole run of the client whose ten requests printed lines."""
    return (CLIENT_BANNER + "".join(lines) + f"\nTotal time of comms: {total_ms} ms\n\n"
            "Pelorin destroy client...OK \nPelorin deinit...OK \n" + PRESS_ANY_KEY)


def total_time_ms(output):
    """The total the client printed, from its output as text or bytes."""
    if isinstance(output, (bytes, bytearray)):
        output = output.decode()
    found = re.search(r"Total time of comms: (-?\d+) ms", output)
    assert found, f"no total time in {output!r}"
    return int(found.group(1))

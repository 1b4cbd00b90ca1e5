"""The include files of both terminals against the C header, the export
list and each other."""

import pytest

import mql_agreement
import winehost

HEADER = (winehost.REPO / "library/Pelorin.h").read_text()
DEF = (winehost.REPO / "library/Pelorin.def").read_text()
MQH = {
    32: (winehost.REPO / "mql4/Include/Pelorin.mqh").read_text(),
    64: (winehost.REPO / "mql5/Include/Pelorin.mqh").read_text(),
}


@pytest.mark.parametrize("bits", [32, 64])
def test_include_file_agrees_with_the_header(bits):
    assert mql_agreement.disagreements(HEADER, MQH[bits], DEF, bits) == []


@pytest.mark.parametrize("bits", [32, 64])
def test_every_import_that_takes_a_text_has_a_helper(bits):
    helpers = dict(mql_agreement.call_argument_counts(MQH[bits]))
    for name, kinds in mql_agreement.mql_functions(MQH[bits], bits).items():
        if "text" in kinds or name == "Pelorin_errdesc":
            assert name in helpers, f"no helper passes texts to {name}"


def test_each_include_file_fails_in_the_other_terminal():
    """The two files differ where an address is carried, and only the one
    written for a terminal passes there."""
    assert mql_agreement.disagreements(HEADER, MQH[32], DEF, 64) != []
    assert mql_agreement.disagreements(HEADER, MQH[64], DEF, 32) != []


# Mistakes the check must catch: (what, text in the include file, replacement).
# Those of PelorinServerAnswerWaiting and its class, the same in both files.
HELPER_MISTAKES = [
    ("the answer given the size for the request", "answerer.Answer(request)", "answerer.Answer(request_size)"),
    ("a method the class does not have", "answerer.Answer(request)", "answerer.Respond(request)"),
    ("the answer kept in an int", "string response = answerer.Answer(request);", "int response = answerer.Answer(request);"),
    ("the answerer taken by value", "PelorinAnswerer &answerer, int request_size", "PelorinAnswerer answerer, int request_size"),
    ("the report short of the count sent", "answerer.Answered(request, response, sent);", "answerer.Answered(request, response);"),
    ("the read short of its size", "PelorinServerGetRequest(server_id, request, request_size)", "PelorinServerGetRequest(server_id, request)"),
]
MISTAKES = {
    32: [
        ("an argument missing", "int request_size, int reserved);", "int request_size);"),
        ("a text as a string", "int Pelorin_server_create(uchar &port[]);", "int Pelorin_server_create(string port);"),
        ("arguments swapped", "(int client_id, uchar &host[], uchar &port[]);", "(uchar &host[], int client_id, uchar &port[]);"),
        ("a name misspelt", "int Pelorin_server_destroy(int server_id);", "int Pelorin_server_close(int server_id);"),
        ("an import left out", "int Pelorin_errno();\n", ""),
        ("a double for an int", "int response_size, int timeout_ms);", "int response_size, double timeout_ms);"),
        ("a string result", "int Pelorin_errdesc();", "string Pelorin_errdesc();"),
        ("a helper call short of the reserved argument", "request_bytes, request_size, 0);", "request_bytes, request_size);"),
        ("a long, which the 32-bit terminal pushes as two words", "int Pelorin_errdesc();", "long Pelorin_errdesc();"),
        *HELPER_MISTAKES,
    ],
    64: [
        ("the address result declared int", "long Pelorin_errdesc();", "int Pelorin_errdesc();"),
        ("the address kept in an int", "long text = Pelorin_errdesc();", "int text = Pelorin_errdesc();"),
        ("the copy's source address declared int", "long lstrcpynA(uchar &destination[], long source,", "long lstrcpynA(uchar &destination[], int source,"),
        ("the copy's result declared int", "long lstrcpynA(", "int lstrcpynA("),
        ("a long for an int argument", "int Pelorin_client_destroy(int client_id);", "int Pelorin_client_destroy(long client_id);"),
        ("an argument missing", "int request_size, int reserved);", "int request_size);"),
        ("a text as a string", "int Pelorin_server_create(uchar &port[]);", "int Pelorin_server_create(string port);"),
        ("a helper passes a string for the bytes", "return Pelorin_server_create(port_bytes);", "return Pelorin_server_create(port);"),
        ("a helper call short of the length", "lstrcpynA(bytes, text, ArraySize(bytes));", "lstrcpynA(bytes, text);"),
        *HELPER_MISTAKES,
    ],
}
CASES = [(bits, *mistake) for bits, mistakes in MISTAKES.items() for mistake in mistakes]


@pytest.mark.parametrize("bits,what,text,replacement", CASES, ids=[f"{c[0]}-bit: {c[1]}" for c in CASES])
def test_check_catches(bits, what, text, replacement):
    assert MQH[bits].count(text) == 1, f"the include file no longer holds {text!r}"
    assert mql_agreement.disagreements(HEADER, MQH[bits].replace(text, replacement), DEF, bits) != []


def test_check_catches_a_changed_byte_count_in_the_export_list():
    changed = DEF.replace("Pelorin_client_request@20", "Pelorin_client_request@16")
    assert changed != DEF
    assert mql_agreement.disagreements(HEADER, MQH[32], changed, 32) != []

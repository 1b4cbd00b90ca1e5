"""The MQL4 include file against the C header and the export list."""

import pytest

import mql4_agreement
import winehost

HEADER = (winehost.REPO / "library/Pelorin.h").read_text()
MQH = (winehost.REPO / "mql4/Include/Pelorin.mqh").read_text()
DEF = (winehost.REPO / "library/Pelorin.def").read_text()


def test_include_file_agrees_with_the_header():
    assert mql4_agreement.disagreements(HEADER, MQH, DEF) == []


def test_every_import_is_used_or_takes_only_integers():
    """Each import that takes a text has a helper that converts the text."""
    helpers = dict(mql4_agreement.call_argument_counts(MQH))
    for name, kinds in mql4_agreement.mql_functions(MQH).items():
        if "text" in kinds or name == "Pelorin_errdesc":
            assert name in helpers, f"no helper passes texts to {name}"


# Mistakes the check must catch: (what, text in the include file, replacement).
MISTAKES = [
    ("an argument missing", "int request_size, int reserved);", "int request_size);"),
    ("a text as an MQL4 string", "int Pelorin_server_create(uchar &port[]);", "int Pelorin_server_create(string port);"),
    ("arguments swapped", "(int client_id, uchar &host[], uchar &port[]);", "(uchar &host[], int client_id, uchar &port[]);"),
    ("a name misspelt", "int Pelorin_server_destroy(int server_id);", "int Pelorin_server_close(int server_id);"),
    ("an import left out", "int Pelorin_errno();\n", ""),
    ("a double for an int", "int response_size, int timeout_ms);", "int response_size, double timeout_ms);"),
    ("a string result", "int Pelorin_errdesc();", "string Pelorin_errdesc();"),
    ("a helper call short of the reserved argument", "request_bytes, request_size, 0);", "request_bytes, request_size);"),
]


@pytest.mark.parametrize("what,text,replacement", MISTAKES, ids=[m[0] for m in MISTAKES])
def test_check_catches(what, text, replacement):
    assert MQH.count(text) == 1, f"the include file no longer holds {text!r}"
    assert mql4_agreement.disagreements(HEADER, MQH.replace(text, replacement), DEF) != []


def test_check_catches_a_changed_byte_count_in_the_export_list():
    changed = DEF.replace("Pelorin_client_request@20", "Pelorin_client_request@16")
    assert changed != DEF
    assert mql4_agreement.disagreements(HEADER, MQH, changed) != []

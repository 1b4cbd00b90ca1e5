"""Checks the terminal's include files and example programs against the C
header, as far as text can tell without the terminal's compiler.

The include file (mql4/ for the 32-bit terminal, mql5/ for the 64-bit one)
must import the same thirteen names with the same number of arguments, in
kinds that pass the same machine words: an int for an int32_t; a uchar
array, which the terminal passes as the address of its first byte, for a
char pointer; and for an address coming back, an int in the 32-bit
terminal but a long in the 64-bit one, where an int keeps half of it. On
32-bit Windows the export list's argument byte counts must be what those
declarations push.

Every function call of the include file's helpers and of an example names
a function that is declared (an import, a helper or the program's own),
with as many arguments as it takes, each of the kind it takes; a value
that comes back from a declared function is kept in a variable of its
kind. Calls of the terminal's own functions (Print, Sleep, ...) are not
checked, except that a name starting with Pelorin must be declared.
"""

import re

C_DECLARATION = re.compile(
    r"PELORIN_API\s+(?P<result>[\w\s\*]+?)\s*PELORIN_CALL\s+(?P<name>Pelorin_\w+)\s*\((?P<args>[^)]*)\)"
)
MQL_DECLARATION = re.compile(r"^\s*(?P<result>\w+)\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;\s*$")
DEFINITION = re.compile(
    r"^(?P<result>int|long|string|void|bool)\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*\{", re.M
)
VARIABLE = re.compile(
    r"\b(?:input\s+|const\s+|static\s+)*(?P<type>int|long|string|bool|double|uchar)\s+(?P<ref>&\s*)?"
    r"(?P<name>\w+)\s*(?P<array>\[[^\]]*\])?"
)

# The kind of machine word an address travels in, per terminal.
ADDRESS_TYPE = {32: "int", 64: "long"}

# Imports from Windows itself that the include files may make: result and
# argument kinds, as for the DLL's own.
WINDOWS_IMPORTS = {"lstrcpynA": ("address", ["text", "address", "int"])}


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def c_kind(declaration):
    """int for a 32-bit integer, text for a pointer to 8-bit characters."""
    declaration = " ".join(declaration.split())
    if re.fullmatch(r"(const )?char ?\*( ?\w+)?", declaration):
        return "text"
    if re.fullmatch(r"int32_t( \w+)?", declaration):
        return "int"
    raise ValueError(f"unexpected C type: {declaration!r}")


def mql_kind(declaration, bits):
    """The kind of word an import's argument or result declaration passes."""
    declaration = " ".join(declaration.split())
    if re.fullmatch(r"uchar ?& ?\w+ ?\[ ?\]", declaration):
        return "text"
    match = re.fullmatch(r"(int|long)( \w+)?", declaration)
    if match and match.group(1) == "int":
        return "int"
    if match and bits == 64:
        return "address"
    raise ValueError(f"not a word the {bits}-bit DLL takes: {declaration!r}")


def as_words(kinds, bits):
    """(result, [arguments]) as the terminal's declarations carry them: in
    the 32-bit terminal an address comes back in an int."""
    result, args = kinds
    if bits == 32:
        result = "int" if result == "address" else result
        args = ["int" if arg == "address" else arg for arg in args]
    return result, args


def split_args(args):
    args = args.strip()
    return [] if args in ("", "void") else [arg.strip() for arg in args.split(",")]


def c_functions(header_text):
    functions = {}
    for match in C_DECLARATION.finditer(strip_comments(header_text)):
        result = "address" if "*" in match["result"] else c_kind(match["result"])
        functions[match["name"]] = (result, [c_kind(arg) for arg in split_args(match["args"])])
    return functions


def import_blocks(mqh_text):
    """{dll name: the declarations between its #import and the next}."""
    blocks = dict(re.findall(r'#import\s+"([\w.]+)"\s*\n(.*?)\n\s*#import\b', strip_comments(mqh_text), re.S))
    if "Pelorin.dll" not in blocks:
        raise ValueError('no #import "Pelorin.dll" block')
    return blocks


def import_block(mqh_text):
    return import_blocks(mqh_text)["Pelorin.dll"]


def imported(block, bits):
    """{name: (result kind, [argument kinds])} of one #import block."""
    functions = {}
    for line in block.splitlines():
        if not line.strip():
            continue
        match = MQL_DECLARATION.match(line)
        if not match:
            raise ValueError(f"not a declaration: {line.strip()!r}")
        result = mql_kind(match["result"], bits)
        functions[match["name"]] = (result, [mql_kind(arg, bits) for arg in split_args(match["args"])])
    return functions


def mql_functions(mqh_text, bits=32):
    """The DLL's imports: {name: [argument kinds]}; a result must be an int,
    or the address type for an address."""
    functions = {}
    for name, (result, args) in imported(import_block(mqh_text), bits).items():
        functions[name] = args
    return functions


def call_argument_counts(mqh_text):
    """(name, argument count) of every call of an import outside the block."""
    text = strip_comments(mqh_text)
    outside = text.replace(import_block(mqh_text), "")
    return [(name, len(args)) for name, args, _ in calls_in(outside) if name.startswith("Pelorin_")]


def def_byte_counts(def_text):
    return {
        name: int(count)
        for name, count in re.findall(r"^\s*(Pelorin_\w+)\s*=\s*\w+@(\d+)\s*$", def_text, re.M)
    }


def disagreements(header_text, mqh_text, def_text=None, bits=32):
    """Every way the include file disagrees with the header (and, for 32
    bits, the export list); empty when none."""
    problems = []
    try:
        c = c_functions(header_text)
        blocks = import_blocks(mqh_text)
        mql = imported(blocks["Pelorin.dll"], bits)
        windows = {dll: imported(block, bits) for dll, block in blocks.items() if dll != "Pelorin.dll"}
    except ValueError as error:
        return [str(error)]
    if len(c) != 13:
        problems.append(f"the header declares {len(c)} functions, not 13")
    for name in sorted(set(c) - set(mql)):
        problems.append(f"{name} is not imported")
    for name in sorted(set(mql) - set(c)):
        problems.append(f"{name} is imported but not in the header")
    for name in sorted(set(c) & set(mql)):
        if as_words(c[name], bits) != mql[name]:
            problems.append(f"{name}: header has {c[name]}, include file {mql[name]}")
    for dll, functions in windows.items():
        for name, kinds in functions.items():
            expected = as_words(WINDOWS_IMPORTS[name], bits) if name in WINDOWS_IMPORTS else None
            if expected != kinds:
                problems.append(f"{dll} {name}: {kinds}, not {expected}")
    if bits == 32:
        bytes_by_name = def_byte_counts(def_text)
        for name, (_, args) in mql.items():
            if bytes_by_name.get(name) != 4 * len(args):
                problems.append(
                    f"{name}: export list says @{bytes_by_name.get(name)}, import pushes {4 * len(args)} bytes"
                )
    problems += program_disagreements(mqh_text, "", bits)
    return problems


# ---- Calls in programs -------------------------------------------------


def calls_in(text):
    """(name, [argument texts], position) of every call in text."""
    found = []
    for match in re.finditer(r"\b(\w+)\s*\(", text):
        if match.group(1) in ("if", "while", "for", "switch", "return"):
            continue
        args, end = split_call(text, match.end())
        found.append((match.group(1), args, match.start()))
    return found


def split_call(text, start):
    """The argument texts of a call whose '(' ends at start, split at its
    own commas, and the position after its ')'."""
    depth, position, current, args, quoted = 1, start, [], [], False
    while position < len(text):
        char = text[position]
        position += 1
        if char == '"' and text[position - 2] != "\\":
            quoted = not quoted
        elif not quoted and char in "([":
            depth += 1
        elif not quoted and char in ")]":
            depth -= 1
            if depth == 0:
                break
        elif not quoted and char == "," and depth == 1:
            args.append("".join(current).strip())
            current = []
            continue
        current.append(char)
    last = "".join(current).strip()
    if last or args:
        args.append(last)
    return args, position


def parameter(declaration):
    """(kind, by reference) of a parameter or variable declaration."""
    match = VARIABLE.fullmatch(" ".join(declaration.split()))
    if not match:
        raise ValueError(f"cannot read the declaration {declaration!r}")
    kind = match["type"] + ("[]" if match["array"] else "")
    return match["name"], kind, bool(match["ref"])


def declared_functions(text, bits):
    """Imports, the include file's helpers and the program's own functions:
    {name: (result type, [(kind, by reference)])}, in the program's types."""
    functions = {}
    try:
        blocks = import_blocks(text)
    except ValueError:
        blocks = {}
    for block in blocks.values():
        for line in block.splitlines():
            match = MQL_DECLARATION.match(line)
            if match:
                params = [parameter(arg)[1:] for arg in split_args(match["args"])]
                functions[match["name"]] = (match["result"], params)
    for match in DEFINITION.finditer(text):
        params = [parameter(arg)[1:] for arg in split_args(match["args"])]
        functions[match["name"]] = (match["result"], params)
    return functions


def bodies(text):
    """(parameter text, body text) of every function definition."""
    found = []
    for match in DEFINITION.finditer(text):
        depth, position = 1, match.end()
        while depth > 0 and position < len(text):
            depth += {"{": 1, "}": -1}.get(text[position], 0)
            position += 1
        found.append((match["args"], text[match.end() : position - 1]))
    return found


def variables(text):
    """{name: kind} of the declarations in text (arrays as 'uchar[]')."""
    found = {}
    for match in VARIABLE.finditer(text):
        found[match["name"]] = match["type"] + ("[]" if match["array"] else "")
    return found


def outside_functions(text):
    for _, body in bodies(text):
        text = text.replace(body, "")
    return text


# Results of the terminal's own functions that the programs pass on.
STRING_RESULTS = {"IntegerToString", "DoubleToString", "StringFormat", "TimeToString", "Symbol"}
INT_RESULTS = {"ArraySize", "StringLen", "StringToCharArray", "ArrayResize", "GetLastError"}


def kind_of(expression, scope, functions):
    """The type of a simple expression, or None when text cannot tell."""
    expression = expression.strip()
    while expression.startswith("(") and split_call(expression, 1)[1] == len(expression):
        expression = expression[1:-1].strip()
    if re.fullmatch(r'"(?:[^"\\]|\\.)*"', expression):
        return "string"
    if re.fullmatch(r"-?\d+", expression):
        return "int"
    if re.fullmatch(r"\w+", expression):
        return scope.get(expression)
    call = re.fullmatch(r"(\w+)\s*\(", expression[: expression.find("(") + 1]) if "(" in expression else None
    if call:
        args, end = split_call(expression, expression.find("(") + 1)
        if end == len(expression):
            name = call.group(1)
            if name in functions:
                return functions[name][0]
            if name in STRING_RESULTS:
                return "string"
            return "int" if name in INT_RESULTS else None
    parts = top_level_split(expression, "+")
    if len(parts) > 1:
        kinds = {kind_of(part, scope, functions) for part in parts}
        if "string" in kinds:
            return "string"
        if kinds == {"int"}:
            return "int"
    return None


def top_level_split(expression, operator):
    parts, depth, current, quoted = [], 0, [], False
    for char in expression:
        if char == '"':
            quoted = not quoted
        if not quoted:
            depth += {"(": 1, ")": -1}.get(char, 0)
            if char == operator and depth == 0:
                parts.append("".join(current))
                current = []
                continue
        current.append(char)
    parts.append("".join(current))
    return parts


def check_call(name, args, functions, scope):
    result, params = functions[name]
    if len(args) != len(params):
        return [f"{name} is called with {len(args)} arguments, not {len(params)}"]
    problems = []
    for number, (arg, (kind, by_reference)) in enumerate(zip(args, params), 1):
        if by_reference and not re.fullmatch(r"\w+", arg):
            problems.append(f"{name}: argument {number} ({arg}) must be a variable, it is passed by reference")
            continue
        actual = kind_of(arg, scope, functions)
        if actual is None:
            problems.append(f"{name}: cannot tell the kind of argument {number} ({arg})")
        elif actual != kind:
            problems.append(f"{name}: argument {number} ({arg}) is {actual}, the function takes {kind}")
    return problems


def check_kept_results(body, scope, functions):
    """A value that comes back from a declared function goes into a
    variable of the same type."""
    problems = []
    pattern = r"\b(int|long|string|bool)\s+(\w+)\s*=\s*(\w+)\s*\("
    for kept_as, variable, name in re.findall(pattern, body):
        if name in functions and functions[name][0] != kept_as:
            problems.append(f"{variable} keeps the {functions[name][0]} of {name} as {kept_as}")
    return problems


def program_disagreements(mqh_text, program_text, bits):
    """Every call in the include file's helpers and in program_text that
    does not fit a declaration; empty when all fit."""
    text = strip_comments(mqh_text) + "\n" + strip_comments(program_text)
    functions_only = re.sub(r'#import\s+"[\w.]+".*?#import', "", text, flags=re.S)
    try:
        functions = declared_functions(text, bits)
        for name, (result, params) in functions.items():
            for kind, _ in params + [(result, False)]:
                if kind not in ("int", "long", "string", "bool", "void", "uchar[]"):
                    raise ValueError(f"{name} uses the type {kind}")
    except ValueError as error:
        return [str(error)]
    globals_ = variables(outside_functions(functions_only))
    problems = []
    for params, body in bodies(functions_only):
        scope = dict(globals_)
        scope.update(variables(params))
        scope.update(variables(body))
        for name, args, _ in calls_in(body):
            if name in functions:
                problems += check_call(name, args, functions, scope)
            elif name.startswith("Pelorin"):
                problems.append(f"{name} is called but not declared")
        problems += check_kept_results(body, scope, functions)
    return problems

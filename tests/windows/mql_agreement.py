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

Classes count as well: a method's calls are checked as a function's, an
object passes only by reference, to a parameter of its class or of one it
derives from, and only methods its class has are called on it. A method
of a derived class with the name of a virtual one of its bases must take
and give the same kinds, or it is another method that the include file's
helpers never call; and a class derived from one of MUST_OVERRIDE must
override the methods named there.
"""

import re

C_DECLARATION = re.compile(
    r"PELORIN_API\s+(?P<result>[\w\s\*]+?)\s*PELORIN_CALL\s+(?P<name>Pelorin_\w+)\s*\((?P<args>[^)]*)\)"
)
MQL_DECLARATION = re.compile(r"^\s*(?P<result>\w+)\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*;\s*$")
DEFINITION = re.compile(
    r"^(?P<result>int|long|string|void|bool)\s+(?P<name>\w+)\s*\((?P<args>[^)]*)\)\s*\{", re.M
)
CLASS = re.compile(r"^class\s+(?P<name>\w+)\s*(?::\s*public\s+(?P<base>\w+)\s*)?\{", re.M)
METHOD = re.compile(
    r"^[ \t]*(?P<virtual>virtual\s+)?(?P<result>int|long|string|void|bool)\s+(?P<name>\w+)\s*"
    r"\((?P<args>[^)]*)\)\s*\{",
    re.M,
)
BASIC_TYPES = ("int", "long", "string", "bool", "double", "uchar")


def variable_pattern(class_names=()):
    types = "|".join(BASIC_TYPES + tuple(class_names))
    return re.compile(
        rf"\b(?:input\s+|const\s+|static\s+)*(?P<type>{types})\s+(?P<ref>&\s*)?"
        r"(?P<name>\w+)\s*(?P<array>\[[^\]]*\])?(?:\s*=\s*(?P<default>[^,;)]+))?"
    )


VARIABLE = variable_pattern()

# The kind of machine word an address travels in, per terminal.
ADDRESS_TYPE = {32: "int", 64: "long"}

# Imports from Windows itself that the include files may make: result and
# argument kinds, as for the DLL's own.
WINDOWS_IMPORTS = {"lstrcpynA": ("address", ["text", "address", "int"])}

# The include files' classes whose methods a program's class derived from
# them must override: the class's own answer is an empty text.
MUST_OVERRIDE = {"PelorinAnswerer": ["Answer"]}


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


def parameter(declaration, class_names=()):
    """(name, kind, by reference, optional) of a parameter or variable
    declaration; optional when it has a default value."""
    match = variable_pattern(class_names).fullmatch(" ".join(declaration.split()))
    if not match:
        raise ValueError(f"cannot read the declaration {declaration!r}")
    kind = match["type"] + ("[]" if match["array"] else "")
    return match["name"], kind, bool(match["ref"]), match["default"] is not None


def closing_brace(text, start):
    """The position of the '}' that closes the block whose '{' ends at start."""
    depth, position = 1, start
    while depth > 0 and position < len(text):
        depth += {"{": 1, "}": -1}.get(text[position], 0)
        position += 1
    return position - 1


def classes(text):
    """{name: (base or None, class body)} of every class definition."""
    found = {}
    for match in CLASS.finditer(text):
        found[match["name"]] = (match["base"], text[match.end() : closing_brace(text, match.end())])
    return found


def methods(class_body):
    """(name, result, parameter text, virtual, body) of a class's methods."""
    found = []
    for match in METHOD.finditer(class_body):
        end = closing_brace(class_body, match.end())
        found.append((match["name"], match["result"], match["args"], bool(match["virtual"]),
                      class_body[match.end() : end]))
    return found


def ancestors(name, known):
    """The classes name derives from, nearest first."""
    found = []
    base = known[name][0] if name in known else None
    while base is not None and base not in found:
        found.append(base)
        base = known[base][0] if base in known else None
    return found


def signature(args, result, class_names):
    return result, [parameter(arg, class_names)[1:] for arg in split_args(args)]


def declared_functions(text, bits):
    """Imports, the include file's helpers, the program's own functions and
    the classes' methods: {name: (result type, [(kind, by reference,
    optional)])}, in the program's types."""
    functions = {}
    class_names = tuple(classes(text))
    try:
        blocks = import_blocks(text)
    except ValueError:
        blocks = {}
    for block in blocks.values():
        for line in block.splitlines():
            match = MQL_DECLARATION.match(line)
            if match:
                functions[match["name"]] = signature(match["args"], match["result"], class_names)
    for match in DEFINITION.finditer(text):
        functions[match["name"]] = signature(match["args"], match["result"], class_names)
    for _, body in classes(text).values():
        for name, result, args, _, _ in methods(body):
            functions.setdefault(name, signature(args, result, class_names))
    return functions


def bodies(text):
    """(parameter text, body text) of every function and method definition."""
    found = []
    for match in DEFINITION.finditer(text):
        found.append((match["args"], text[match.end() : closing_brace(text, match.end())]))
    for _, body in classes(text).values():
        found += [(args, method_body) for _, _, args, _, method_body in methods(body)]
    return found


def variables(text, class_names=()):
    """{name: kind} of the declarations in text (arrays as 'uchar[]')."""
    found = {}
    for match in variable_pattern(class_names).finditer(text):
        found[match["name"]] = match["type"] + ("[]" if match["array"] else "")
    return found


def outside_functions(text):
    for _, body in classes(text).values():
        text = text.replace(body, "")
    for _, body in bodies(text):
        text = text.replace(body, "")
    return text


def described(kinds):
    """A signature as text: 'string (string, int&)'."""
    result, params = kinds
    return f"{result} ({', '.join(kind + ('&' if by_reference else '') for kind, by_reference, _ in params)})"


def class_disagreements(text, class_names):
    """Methods that were meant to override a base's virtual one and do not,
    and classes that leave out a method of MUST_OVERRIDE."""
    known = classes(text)
    problems = []
    for name, (base, body) in known.items():
        if base is not None and base not in known:
            problems.append(f"{name} derives from {base}, which is no class")
            continue
        own = {method: signature(args, result, class_names) for method, result, args, _, _ in methods(body)}
        for ancestor in ancestors(name, known):
            for method, result, args, virtual, _ in methods(known[ancestor][1]):
                meant = signature(args, result, class_names)
                if virtual and method in own and own[method] != meant:
                    problems.append(f"{name}.{method} is {described(own[method])}: it does not "
                                    f"override {ancestor}.{method}, {described(meant)}")
            for method in MUST_OVERRIDE.get(ancestor, []):
                if method not in own:
                    problems.append(f"{name} does not override {ancestor}.{method}")
    return problems


def class_methods(name, known):
    """Every method an object of class name has, its bases' included."""
    found = set()
    for each in [name] + ancestors(name, known):
        if each in known:
            found |= {method for method, _, _, _, _ in methods(known[each][1])}
    return found


def receiver(text, position):
    """The variable a method call at position is made on, or None."""
    match = re.search(r"(\w+)\s*\.\s*$", text[:position])
    return match.group(1) if match else None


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


def check_call(name, args, functions, scope, known=None):
    result, params = functions[name]
    known = known or {}
    required = sum(1 for _, _, optional in params if not optional)
    if not required <= len(args) <= len(params):
        wanted = str(len(params)) if required == len(params) else f"{required} to {len(params)}"
        return [f"{name} is called with {len(args)} arguments, not {wanted}"]
    problems = []
    for number, (arg, (kind, by_reference, _)) in enumerate(zip(args, params), 1):
        if by_reference and not re.fullmatch(r"\w+", arg):
            problems.append(f"{name}: argument {number} ({arg}) must be a variable, it is passed by reference")
            continue
        actual = kind_of(arg, scope, functions)
        if actual is None:
            problems.append(f"{name}: cannot tell the kind of argument {number} ({arg})")
        elif actual != kind and kind not in ancestors(actual, known):
            problems.append(f"{name}: argument {number} ({arg}) is {actual}, the function takes {kind}")
    return problems


def check_kept_results(body, scope, functions):
    """A value that comes back from a declared function goes into a
    variable of the same type."""
    problems = []
    pattern = r"\b(int|long|string|bool)\s+(\w+)\s*=\s*(?:\w+\s*\.\s*)?(\w+)\s*\("
    for kept_as, variable, name in re.findall(pattern, body):
        if name in functions and functions[name][0] != kept_as:
            problems.append(f"{variable} keeps the {functions[name][0]} of {name} as {kept_as}")
    return problems


def program_disagreements(mqh_text, program_text, bits):
    """Every call in the include file's helpers and in program_text that
    does not fit a declaration; empty when all fit."""
    text = strip_comments(mqh_text) + "\n" + strip_comments(program_text)
    functions_only = re.sub(r'#import\s+"[\w.]+".*?#import', "", text, flags=re.S)
    known = classes(functions_only)
    class_names = tuple(known)
    try:
        functions = declared_functions(text, bits)
        for name, (result, params) in functions.items():
            for kind, by_reference, _ in params + [(result, False, False)]:
                if kind in class_names and not by_reference:
                    raise ValueError(f"{name} takes an object of {kind} by value: objects pass by reference")
                if kind not in ("int", "long", "string", "bool", "void", "uchar[]") + class_names:
                    raise ValueError(f"{name} uses the type {kind}")
    except ValueError as error:
        return [str(error)]
    globals_ = variables(outside_functions(functions_only), class_names)
    problems = class_disagreements(functions_only, class_names)
    for params, body in bodies(functions_only):
        scope = dict(globals_)
        scope.update(variables(params, class_names))
        scope.update(variables(body, class_names))
        for name, args, position in calls_in(body):
            on = receiver(body, position)
            if on is not None and scope.get(on) in known and name not in class_methods(scope[on], known):
                problems.append(f"{on}.{name}: {scope[on]} has no method {name}")
            elif name in functions:
                problems += check_call(name, args, functions, scope, known)
            elif name.startswith("Pelorin"):
                problems.append(f"{name} is called but not declared")
        problems += check_kept_results(body, scope, functions)
    return problems


def calls_of(text, function):
    """The names of the declared functions and methods that the body of
    function calls, in the order the text has them."""
    text = strip_comments(text)
    functions = declared_functions(text, 32)
    text = re.sub(r'#import\s+"[\w.]+".*?#import', "", text, flags=re.S)
    match = re.search(rf"^(?:int|long|string|void|bool)\s+{function}\s*\([^)]*\)\s*\{{", text, re.M)
    if not match:
        raise ValueError(f"no function {function}")
    body = text[match.end() : closing_brace(text, match.end())]
    return [name for name, _, _ in calls_in(body) if name in functions]

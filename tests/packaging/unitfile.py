"""Reading installed systemd units and environment files the way systemd
does, so that a test can start a daemon with its unit's own command line."""

import re
import shlex


def parse_unit(text):
    """The settings of a unit file: {section: {key: [values in order]}}."""
    sections = {}
    current = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], {})
            continue
        key, _, value = line.partition("=")
        current.setdefault(key.strip(), []).append(value.strip())
    return sections


def parse_environment_file(text):
    """KEY=VALUE lines of an EnvironmentFile= or environment.d file; quotes are removed."""
    env = {}
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        words = shlex.split(value, comments=False) if value else []
        env[key.strip()] = " ".join(words)
    return env


def expand_braced(text, env):
    """${VAR} replaced by its value (empty when unset), as environment.d does."""
    return re.sub(r"\$\{(\w+)\}", lambda m: env.get(m.group(1), ""), text)


def exec_argv(command, env, specifiers):
    """The argument vector of an ExecStart= line: %-specifiers filled in, a
    word that is only $VAR split into the words of its value, ${VAR} replaced."""
    for letter, value in specifiers.items():
        command = command.replace("%" + letter, value)
    command = command.replace("%%", "%")
    argv = []
    for word in shlex.split(command):
        m = re.fullmatch(r"\$(\w+)", word)
        if m:
            argv.extend(env.get(m.group(1), "").split())
        else:
            argv.append(expand_braced(word, env))
    return argv


def capability_names(unit):
    """The capability bounding set of the unit's [Service], as setpriv names them."""
    caps = " ".join(unit["Service"].get("CapabilityBoundingSet", [])).split()
    return [c.lower().removeprefix("cap_") for c in caps]

"""What the program shows at its prompt, and checks of a terminal's rows,
shared by the end-to-end tests."""

from tmuxterm import TIMEOUT

PROMPT = "Quodle-86>"
BANNER = "PELWA/Tobrick Heath/Zenith Z-100 Quodle-86 - ver 1.20"
HELP_LINES = [
    "BYE to host (LOGOUT) and exit to DOS",
    "CONNECT to host on selected port",
    "EXIT to DOS",
    "FINISH running Quodle on the host",
    "HELP by giving this message",
    "LOGOUT the host",
    "RECEIVE file from host",
    "SEND file to host",
    "SET a parameter",
    "STATUS of Quodle",
]
# The default STATUS lines, trailing blanks dropped as the screen shows them.
DEFAULT_STATUS = [
    "Local echo off",
    "IBM off",
    "Debug mode off",
    "File Warning on",
    "No parity",
    "Ring bell at end of transfer",
    "Discard incoming file if incomplete",
    "Backarrow sends a delete",
    "End-of-line character is ^M",
    "Escape character is  Control-\\",
    "Baud rate is 9600",
]


def expect_prompt_row(term, typed, timeout=None):
    """The cursor's row is the prompt and exactly `typed`, cursor after it."""
    want = PROMPT + typed

    def ok(_):
        col, row = term.cursor()
        return term.screen()[row] == want.rstrip() and col == len(want)

    try:
        term.wait_until(ok, "the row %r" % want, timeout or TIMEOUT)
    except AssertionError:
        col, row = term.cursor()
        raise AssertionError("cursor row is %r, cursor at column %d; wanted %r, column %d"
                             % (term.screen()[row], col, want, len(want)))


def lines_after(screen_rows, first):
    """The rows that follow the last row equal to `first`."""
    at = max(i for i, r in enumerate(screen_rows) if r == first)
    return screen_rows[at + 1:]


def expect_block(rows, block, what):
    n = len(block)
    for i in range(len(rows) - n + 1):
        if rows[i:i + n] == block:
            return i
    raise AssertionError("%s not found in order; screen:\n%s" % (what, "\n".join(rows)))

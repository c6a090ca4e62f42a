"""Log helpers: banners and shortened texts."""

import os

__all__ = ['banner', 'str_shortener', 'get_max_file_length']

BANNER_WIDTH = 80


def banner(text, width=BANNER_WIDTH, marker='+'):
    """Frame a text for a log line:

        +------------------------------------------+
        |           Starting section one            |
        +------------------------------------------+
    """
    lines = str(text).splitlines() or ['']
    inner = max(width - 4, max(len(line) for line in lines))
    edge = marker + '-' * (inner + 2) + marker
    body = ['| %s |' % line.center(inner) for line in lines]
    return '\n'.join([edge] + body + [edge])


def str_shortener(text, max_length, marker='...'):
    """Shorten a text to max_length, cutting out its middle."""
    text = str(text)
    if max_length is None or len(text) <= max_length:
        return text
    if max_length <= len(marker):
        return text[:max_length]
    keep = max_length - len(marker)
    head = keep - keep // 2
    tail = keep // 2
    return text[:head] + marker + (text[-tail:] if tail else '')


def get_max_file_length(path='.'):
    """Longest file name allowed in a folder."""
    try:
        return os.pathconf(path, 'PC_NAME_MAX')
    except (OSError, ValueError):
        return 255

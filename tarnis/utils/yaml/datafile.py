"""Loading a test datafile: a YAML mapping whose texts may hold reference
markups, resolved by the markup processor given."""

from tarnis.utils.yaml.files import mapping_of, read_mapping

__all__ = ['load']


def load(path, markup_processor=None):
    """The datafile's mapping with its references resolved.  YAMLFileError,
    naming the file, when it cannot be read or its `parameters` is not a
    mapping; a reference that cannot be resolved raises the processor's
    MarkupError."""
    data = read_mapping(path)
    mapping_of(data.get('parameters'), path, 'parameters')
    if markup_processor is not None:
        data = markup_processor.process(data)
    return data

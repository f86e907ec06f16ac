"""YAML helpers of zelvo.utils: the ordered dumper and the markup processor."""

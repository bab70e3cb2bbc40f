"""Daily panel formula tools."""

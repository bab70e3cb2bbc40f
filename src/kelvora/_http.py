"""Signed HTTP client of the platform's API."""

API_PREFIX = "/api/v1"

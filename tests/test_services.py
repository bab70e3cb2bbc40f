"""What every query service shares: a plain class of its module whose constructor keeps the client."""

import importlib
import inspect

import pytest

SERVICES = [
    ("kelvora._factor", "FactorService"),
    ("kelvora._composite_bars", "CompositeBarsService"),
    ("kelvora._calendar", "CalendarService"),
    ("kelvora._quota", "QuotaService"),
    ("kelvora._stock", "StockService"),
]


@pytest.mark.parametrize(("module_name", "class_name"), SERVICES)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_service_is_a_plain_class_holding_only_the_client(client, module_name, class_name, by_keyword):
    cls = getattr(importlib.import_module(module_name), class_name)
    assert cls.__bases__ == (object,)
    assert cls.__module__ == module_name
    assert cls.__qualname__ == class_name
    assert str(inspect.signature(cls.__init__)) == "(self, /, http)"
    service = cls(http=client) if by_keyword else cls(client)
    assert vars(service) == {"_http": client}

"""Fixed messages of unsupported values keep their text; a note names the key and the value given (and for a
feature plan the family and the argument list that hold it), wherever the message is raised."""
import pytest

from velmora._ext import feature, label, sampler, tools

from tests.feature import entry_day
from tests.label import oracle as label_oracle
from tests.sampler import test_sampler

SWAP = "Binance_LinearSwap"
DIVIDING = "only support merged interval length dividing 86400"


def sampled(trigger_mode):
    tools.Constants.set({"DATES": [test_sampler.DAY]})
    return sampler.sample_data(test_sampler.day_map(), {**test_sampler.PARAMS, "trigger_mode": trigger_mode})


def featured(plan):
    return feature.add_features(*entry_day.day(), entry_day.params(plan))


def labelled(merge_step):
    fm = label_oracle.generated_day(["BTCUSDT", "ETHUSDT"], look_back_rows=0, look_ahead_days=0)
    return label.calculate_return(fm, {}, label_oracle.default_params(return_type="range", merge_step=merge_step))


@pytest.mark.parametrize("call, message, note", [
    # the sampler's mode fails at the first trigger test, after the features are built
    (lambda: sampled("either"), "only support any and all", "trigger_mode is 'either'"),
    (lambda: sampler.check_is_triggered(["any"], 60, 30, 0, 0), "only support any and all",
     "trigger_mode is ['any']"),
    # a merge step that does not divide the day, as a bar of no rows already said
    (lambda: featured({"rsi": [[6, 14, SWAP], [7, 14, SWAP]]}), DIVIDING,
     "merge_step is 7 in the argument list [7, 14, 'Binance_LinearSwap'] of 'rsi'"),
    (lambda: featured({"macd": [[0, 12, 26, 9, SWAP]]}), DIVIDING,
     "merge_step is 0 in the argument list [0, 12, 26, 9, 'Binance_LinearSwap'] of 'macd'"),
    (lambda: labelled(7), DIVIDING, "merge_step is 7"),
    (lambda: labelled(0), DIVIDING, "merge_step is 0"),
], ids=["sample_data", "check_is_triggered", "plan-7", "plan-0", "label-7", "label-0"])
def test_a_fixed_message_keeps_its_text_and_a_note_names_key_and_value(call, message, note):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message
    assert info.value.__notes__ == [note]

"""The training loop of the variant models, for the Python judges.

One boosting round after the other until the booster is finished or
num_trees rounds ran; after each round the validation metrics (the first
validation set) are compared with each metric's best (lower is better):
a metric whose best is early_stopping_round rounds old stops the training,
and the booster is rolled back by that many rounds.
"""


def train_loop(booster, num_trees, early_stopping_round, metrics=None):
    best = {}
    e = early_stopping_round
    for i in range(num_trees):
        if booster.update():
            break
        if e <= 0:
            continue
        values = booster.eval_valid()
        if metrics is not None:
            values = values[:metrics]
        stop = False
        for _, metric, value, _ in values:
            b = best.get(metric)
            if b is None or b[0] < -value:
                best[metric] = (-value, i)
            elif i - b[1] >= e:
                stop = True
                break
        if stop:
            for _ in range(e):
                booster.rollback_one_iter()
            break
    return booster

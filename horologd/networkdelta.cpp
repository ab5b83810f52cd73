// Network delta: the weighted median of the clocks of a master's slaves.
#include "networkdelta.h"

#include "horologd.h"
#include "measure.h"
#include "trace.h"

#include <cmath>

// Float to int32 truncating toward zero, held inside the int32 range.
static int32_t truncate_ms(double v)
{
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Whether r is a middle value of the values: no more than half of them lie
// above it and no more than half below.
static int is_middle(float r, const int32_t *values, int count)
{
    int above = 0, below = 0;
    for (int i = 0; i < count; i++) {
        float v = static_cast<float>(values[i]);
        above += v > r;
        below += v < r;
    }
    return 2 * above <= count && 2 * below <= count;
}

// The estimate `r` a pass around `guess` arrived at, kept when it is a
// middle value; otherwise the middle value next to the guess. (Halfway
// between the guess and a neighbour, between the two neighbours, a
// neighbour past values equal to the guess, or the guess where the search
// stopped early can lie far from every value when one of them is a wild
// clock.) `equal` values lay at the guess, `balance` is the number of the
// others above it minus those below.
static float middle_value(float r, float guess, const int32_t *values, int count, int equal, int balance,
                          float nearest_above, float nearest_below)
{
    if (is_middle(r, values, count))
        return r;
    int above = (balance + (count - equal)) / 2;
    int below = count - equal - above;
    if (2 * below > count)
        return nearest_below;
    if (2 * above > count)
        return nearest_above;
    return guess;
}

int32_t median(float guess, float *spacing, const int32_t *values, int count, unsigned good_enough)
{
    float sp = *spacing;
    if (sp < 1)
        sp = -sp;
    if (sp < 1)
        sp = 1;
    float upper_bound = 2147483648.0f;
    float lower_bound = -2147483648.0f;
    float nearest_above = 2147483648.0f;
    float nearest_below = -2147483648.0f;
    int passes = 1;
    int balance = 0;
    int equal = 0;  // values equal to the guess
    for (;;) {
        double sum = 0, weighted = 0;
        balance = 0;
        equal = 0;
        nearest_above = 2147483648.0f;
        nearest_below = -2147483648.0f;
        for (int i = 0; i < count; i++) {
            float v = static_cast<float>(values[i]);
            float d = v - guess;
            if (d == 0) {
                equal++;
                continue;
            }
            if (d > 0) {
                balance++;
                if (v < nearest_above)
                    nearest_above = v;
            } else {
                balance--;
                if (v > nearest_below)
                    nearest_below = v;
                d = -d;
            }
            float w = 1.0f / (sp + d);
            weighted += static_cast<double>(values[i]) * w;
            sum += w;
        }
        if (upper_bound - lower_bound < static_cast<float>(good_enough) || sum == 0) {
            int32_t r =
                truncate_ms(middle_value(guess, guess, values, count, equal, balance, nearest_above, nearest_below));
            trace_line("%ld in %d passes; early out balance=%d\n", static_cast<long>(r), passes, balance);
            return r;
        }
        double step = (weighted / sum - guess) * 1.5;
        float next;
        // Values equal to the guess sit at it: the guess is too low only
        // when the values above outnumber those below and at it by two.
        if (balance - equal >= 2) {
            lower_bound = guess;
            next = static_cast<float>(nearest_above + (step > 0 ? step : 0));
            if (next > upper_bound)
                next = (guess + upper_bound) * 0.5f;
        } else if (balance + equal <= -2) {
            upper_bound = guess;
            next = static_cast<float>(nearest_below + (step < 0 ? step : 0));
            if (next < lower_bound)
                next = (guess + lower_bound) * 0.5f;
        } else {
            break;
        }
        if (next == guess) {
            int32_t r =
                truncate_ms(middle_value(guess, guess, values, count, equal, balance, nearest_above, nearest_below));
            trace_line("%ld in %d passes; force out balance=%d\n", static_cast<long>(r), passes, balance);
            return r;
        }
        sp = 1.5f * std::fabs(static_cast<float>(truncate_ms(next - guess)));
        *spacing = sp;
        guess = next;
        passes++;
    }
    float result;
    if (count % 2 == 1) {
        if (balance == 0)
            result = (nearest_above + nearest_below) * 0.5f;
        else if (balance > 0)
            result = (guess + nearest_above) * 0.5f;
        else
            result = (guess + nearest_below) * 0.5f;
    } else {
        if (balance > 0)
            result = nearest_above;
        else if (balance < 0)
            result = nearest_below;
        else
            result = guess;
    }
    result = middle_value(result, guess, values, count, equal, balance, nearest_above, nearest_below);
    trace_line("%ld in %d passes\n", static_cast<long>(truncate_ms(result)), passes);
    return truncate_ms(result);
}

// 1 when the entry's delta may enter the second collection around `med`.
static int near_median(const host_entry *e, int32_t med, int32_t round_ms)
{
    if (e->miss_count != 0)
        return 0;
    int64_t d = e->delta;
    int64_t wide = 2 * int64_t{round_ms};
    int64_t narrow = int64_t{round_ms} - 1;
    if (d < med - wide || d > med + wide)
        return 0;
    return e->trusted || (d >= med - narrow && d <= med + narrow);
}

int32_t network_delta()
{
    int32_t values[HOST_TABLE_SIZE];
    int n = 0;
    int64_t sum = 0;
    values[n++] = 0;
    for (host_entry *e = own_entry->order_next; e != own_entry && n < HOST_TABLE_SIZE; e = e->order_next) {
        if (e->trusted && e->miss_count == 0 && e->delta != HOST_DOWN) {
            values[n++] = e->delta;
            sum += e->delta;
        }
    }
    if (n == 1)
        return 0;
    int32_t average = static_cast<int32_t>(sum / n);
    float spacing = static_cast<float>(average - values[0]);
    trace_line("median of %d values starting at %ld is about ", n, static_cast<long>(average));
    int32_t med = median(static_cast<float>(average), &spacing, values, n, 10000);

    int32_t round_ms = min_round_ms();
    n = 0;
    if (near_median(own_entry, med, round_ms))
        values[n++] = own_entry->delta;
    for (host_entry *e = own_entry->order_next; e != own_entry && n < HOST_TABLE_SIZE; e = e->order_next) {
        if (near_median(e, med, round_ms))
            values[n++] = e->delta;
    }
    if (n == 0) {
        trace_line("nothing close to median %ld\n", static_cast<long>(med));
        return med;
    }
    if (n == 1) {
        trace_line("only value near median is %ld\n", static_cast<long>(values[0]));
        return values[0];
    }
    trace_line("median of %ld values starting at %ld is ", static_cast<long>(n), static_cast<long>(med));
    return median(static_cast<float>(med), &spacing, values, n, 1);
}

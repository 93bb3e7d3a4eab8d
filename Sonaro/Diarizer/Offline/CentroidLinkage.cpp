#include "Sonaro/Diarizer/Offline/CentroidLinkage.h"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <vector>

#include "platform/dsp/Matrix.h"

namespace {

using Index = std::int32_t;

struct NaNDistance : std::exception {};

// Node ids in increasing order; removal in O(1).
class ActiveList {
public:
    explicit ActiveList(Index size)
        : next_(static_cast<std::size_t>(size) + 1), prev_(static_cast<std::size_t>(size) + 1) {
        for (Index i = 0; i < size; ++i) next_[static_cast<std::size_t>(i)] = i + 1;
        for (Index i = 0; i <= size; ++i) prev_[static_cast<std::size_t>(i)] = i - 1;
        start_ = size > 0 ? 0 : size;
        removed_.assign(static_cast<std::size_t>(size), false);
    }
    Index start() const { return start_; }
    Index next(Index i) const { return next_[static_cast<std::size_t>(i)]; }
    bool isActive(Index i) const { return !removed_[static_cast<std::size_t>(i)]; }
    void remove(Index i) {
        const auto u = static_cast<std::size_t>(i);
        removed_[u] = true;
        const Index n = next_[u], p = prev_[u];
        if (p < 0)
            start_ = n;
        else
            next_[static_cast<std::size_t>(p)] = n;
        prev_[static_cast<std::size_t>(n)] = p;
    }

private:
    std::vector<Index> next_, prev_;
    std::vector<bool> removed_;
    Index start_;
};

// Binary min-heap of node ids keyed by their candidate distance; the tie rules decide which of
// several equal pairs merges first.
class NodeHeap {
public:
    NodeHeap(std::vector<double>& keys, Index capacity)
        : key_(keys),
          heap_(static_cast<std::size_t>(capacity)),
          slot_(static_cast<std::size_t>(capacity)) {}

    // Heap over ids first .. first + count - 1, built bottom-up.
    void build(Index first, Index count) {
        size_ = count;
        for (Index i = 0; i < count; ++i) {
            heap_[u(i)] = first + i;
            slot_[u(first + i)] = i;
        }
        for (Index i = size_ / 2; i-- > 0;) down(i);
    }
    Index top() const { return heap_[0]; }
    // The key of `id` grew (or stayed): move it down.
    void increased(Index id) { down(slot_[u(id)]); }
    // The key of `id` changed either way.
    void changed(Index id) {
        up(slot_[u(id)]);
        down(slot_[u(id)]);
    }
    void remove(Index id) {
        const Index hole = slot_[u(id)];
        --size_;
        const Index moved = heap_[u(size_)];
        heap_[u(hole)] = moved;
        slot_[u(moved)] = hole;
        if (key(moved) <= key_[u(id)])
            up(hole);
        else
            down(hole);
    }
    // `newId` takes the slot of `oldId`, with its own key already set.
    void replace(Index oldId, Index newId, double oldKey) {
        const Index s = slot_[u(oldId)];
        heap_[u(s)] = newId;
        slot_[u(newId)] = s;
        if (key(newId) <= oldKey)
            up(s);
        else
            down(s);
    }

private:
    static std::size_t u(Index i) { return static_cast<std::size_t>(i); }
    double key(Index id) const { return key_[u(id)]; }
    double at(Index s) const { return key(heap_[u(s)]); }
    void swap(Index a, Index b) {
        std::swap(heap_[u(a)], heap_[u(b)]);
        slot_[u(heap_[u(a)])] = a;
        slot_[u(heap_[u(b)])] = b;
    }
    void down(Index i) {
        for (Index j = 2 * i + 1; j < size_; j = 2 * i + 1) {
            if (at(j) >= at(i)) {
                ++j;
                if (j >= size_ || at(j) >= at(i)) break;
            } else if (j + 1 < size_ && at(j + 1) < at(j)) {
                ++j;
            }
            swap(i, j);
            i = j;
        }
    }
    void up(Index i) {
        while (i > 0) {
            const Index parent = (i - 1) / 2;
            if (!(at(parent) > at(i))) break;
            swap(i, parent);
            i = parent;
        }
    }

    std::vector<double>& key_;
    std::vector<Index> heap_;
    std::vector<Index> slot_;
    Index size_ = 0;
};

// Uninitialised doubles on transparent huge pages where the system offers them: a merge walks
// a column of the distance matrix, one row apart per step, and faulting in and mapping tens of
// megabytes in 4 KiB pages costs more than the clustering itself.
class DistanceMatrix {
public:
    explicit DistanceMatrix(std::size_t count) {
        constexpr std::size_t hugePage = std::size_t{2} << 20;
        const std::size_t bytes = (count * sizeof(double) + hugePage - 1) / hugePage * hugePage;
        data_ = static_cast<double*>(std::aligned_alloc(hugePage, bytes));
        if (!data_) throw std::bad_alloc();
        ::madvise(data_, bytes, MADV_HUGEPAGE);  // only a hint: 4 KiB pages work too
    }
    ~DistanceMatrix() { std::free(data_); }
    DistanceMatrix(const DistanceMatrix&) = delete;
    DistanceMatrix& operator=(const DistanceMatrix&) = delete;
    double* data() { return data_; }

private:
    double* data_;
};

// Writes merge `s` of nodes `a` and `b` (ids) at squared distance `distance2`.
void writeMerge(double* output, Index s, Index a, Index b, double distance2, double size) {
    double* out = output + static_cast<std::size_t>(s) * 4;
    out[0] = static_cast<double>(std::min(a, b));
    out[1] = static_cast<double>(std::max(a, b));
    out[2] = std::sqrt(distance2);
    out[3] = size;
}

// The generic algorithm over a stored matrix of squared distances: a Gram product gives the
// initial distances, and a merge updates the distances to the new centroid by the
// Lance-Williams formula of centroid linkage, O(1) per distance instead of O(d). Slot i keeps
// in row i the distances to the slots above it (inactive slots hold +infinity there), its
// nearest slot above and a lower bound of that distance in the heap; a merged node takes the
// larger of its two slots. False when a distance is not finite, so that the caller takes the
// direct path, which defines those cases.
bool runOnMatrix(const double* input, Index n, Index d, double* output) {
    const auto N = static_cast<std::size_t>(n);
    DistanceMatrix matrix(N * N);  // only the upper triangle is written and read
    velto::platform::dsp::gramUpper(input, matrix.data(), N, static_cast<std::size_t>(d));
    auto row = [&](Index i) { return matrix.data() + static_cast<std::size_t>(i) * N; };
    std::vector<double> norms(N);
    for (std::size_t i = 0; i < N; ++i) norms[i] = matrix.data()[i * N + i];
    for (std::size_t i = 0; i < N; ++i) {
        double* r = matrix.data() + i * N;
        bool finite = true;
        for (std::size_t j = i + 1; j < N; ++j) {
            const double t = norms[i] + norms[j] - 2 * r[j];
            finite &= t < std::numeric_limits<double>::infinity();  // false for NaN
            r[j] = t > 0 ? t : 0.0;  // rounding can leave equal rows a hair below zero
        }
        if (!finite) return false;  // NaN or +infinity
    }
    constexpr double inactive = std::numeric_limits<double>::infinity();

    std::vector<Index> id(N), nn(N, 0);
    std::vector<double> size(N, 1.0), mindist(N, 0.0);
    for (Index i = 0; i < n; ++i) id[static_cast<std::size_t>(i)] = i;
    ActiveList active(n);
    NodeHeap heap(mindist, n);
    // The nearest slot above `i`, the first winning ties. Slot n - 1 stays active to the end,
    // so there is one for every i < n - 1.
    auto rescan = [&](Index i) {
        const double* r = row(i);
        Index best = i + 1;
        double bestDistance = r[best];
        for (Index j = i + 2; j < n; ++j)
            if (r[j] < bestDistance) {
                bestDistance = r[j];
                best = j;
            }
        nn[static_cast<std::size_t>(i)] = best;
        mindist[static_cast<std::size_t>(i)] = bestDistance;
    };
    for (Index i = 0; i + 1 < n; ++i) rescan(i);
    heap.build(0, n - 1);

    for (Index s = 0; s < n - 1; ++s) {
        Index a = heap.top();
        // A bound that a row no longer attains (its neighbour merged away or moved off) is
        // made exact; an exact one at the top is the closest pair.
        while (row(a)[nn[static_cast<std::size_t>(a)]] != mindist[static_cast<std::size_t>(a)]) {
            rescan(a);
            heap.increased(a);
            a = heap.top();
        }
        const Index b = nn[static_cast<std::size_t>(a)];
        const double distance = mindist[static_cast<std::size_t>(a)];
        const double na = size[static_cast<std::size_t>(a)], nb = size[static_cast<std::size_t>(b)];
        writeMerge(output, s, id[static_cast<std::size_t>(a)], id[static_cast<std::size_t>(b)],
                   distance, na + nb);
        if (s == n - 2) break;

        // d(k, a + b) = (na d(k, a) + nb d(k, b)) / (na + nb) - na nb d(a, b) / (na + nb)^2.
        // Rows below b keep their distance to b in column b, one strided pass, which also
        // points a row at b when b came closer than its bound; b's own row is contiguous.
        const double fa = na / (na + nb), fb = nb / (na + nb), fab = fa * fb * distance;
        const auto A = static_cast<std::size_t>(a), B = static_cast<std::size_t>(b);
        const double* ra = row(a);
        for (Index k = active.start(); k < b; k = active.next(k)) {
            if (k == a) continue;
            double* r = row(k);
            const std::size_t K = static_cast<std::size_t>(k);
            double dka = ra[K];
            if (k < a) {
                dka = r[A];
                r[A] = inactive;
            }
            const double t = std::max(0.0, fa * dka + fb * r[B] - fab);
            r[B] = t;
            if (t < mindist[K]) {
                nn[K] = b;
                mindist[K] = t;
                heap.changed(k);
            }
        }
        double* rb = row(b);
        for (std::size_t k = B + 1; k < N; ++k)
            rb[k] = std::max(0.0, fa * ra[k] + fb * rb[k] - fab);  // inactive stays +infinity
        active.remove(a);
        heap.remove(a);
        id[B] = n + s;
        size[B] = na + nb;
        if (b < n - 1) {
            rescan(b);
            heap.changed(b);
        }
    }
    return true;
}

// The generic algorithm over the stored vectors: centroids are kept and every distance is
// computed from them, in O(n d) memory.
void runOnVectors(const double* input, Index n, Index d, double* output) {
    const auto D = static_cast<std::size_t>(d);
    const Index nodes = 2 * n - 1;
    // Representatives of every node that can be a merge partner: the inputs, then the centroids.
    std::vector<double> x(static_cast<std::size_t>(nodes - 1) * D);
    std::memcpy(x.data(), input, static_cast<std::size_t>(n) * D * sizeof(double));
    std::vector<double> members(static_cast<std::size_t>(nodes), 1.0);
    std::vector<double> size(static_cast<std::size_t>(nodes), 1.0);
    std::vector<Index> nn(static_cast<std::size_t>(nodes), 0);
    std::vector<double> mindist(static_cast<std::size_t>(nodes), 0.0);
    ActiveList active(nodes);
    NodeHeap heap(mindist, nodes);

    auto row = [&](Index i) { return x.data() + static_cast<std::size_t>(i) * D; };
    auto sqdist = [&](Index a, Index b) {
        const double* p = row(a);
        const double* q = row(b);
        // Four independent sums let the compiler keep several vector lanes busy.
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
        std::size_t k = 0;
        for (; k + 4 <= D; k += 4) {
            const double t0 = p[k] - q[k], t1 = p[k + 1] - q[k + 1], t2 = p[k + 2] - q[k + 2],
                         t3 = p[k + 3] - q[k + 3];
            s0 += t0 * t0;
            s1 += t1 * t1;
            s2 += t2 * t2;
            s3 += t3 * t3;
        }
        for (; k < D; ++k) {
            const double t = p[k] - q[k];
            s0 += t * t;
        }
        const double s = (s0 + s1) + (s2 + s3);
        if (std::isnan(s)) throw NaNDistance();
        return s;
    };
    // Nearest active node below `i` in id, the first found winning ties.
    auto rescan = [&](Index i) {
        Index j = active.start();
        Index best = j;
        double bestDistance = sqdist(i, j);
        for (j = active.next(j); j < i; j = active.next(j)) {
            const double t = sqdist(i, j);
            if (t < bestDistance) {
                bestDistance = t;
                best = j;
            }
        }
        nn[static_cast<std::size_t>(i)] = best;
        mindist[static_cast<std::size_t>(i)] = bestDistance;
    };

    for (Index i = 1; i < n; ++i) rescan(i);
    heap.build(1, n - 1);

    for (Index s = 0; s < n - 1; ++s) {
        Index c = heap.top();
        while (!active.isActive(nn[static_cast<std::size_t>(c)])) {
            rescan(c);
            heap.increased(c);
            c = heap.top();
        }
        const Index p = nn[static_cast<std::size_t>(c)];
        const double distance = mindist[static_cast<std::size_t>(c)];
        active.remove(c);
        active.remove(p);
        const Index o = n + s;
        size[static_cast<std::size_t>(o)] =
            size[static_cast<std::size_t>(c)] + size[static_cast<std::size_t>(p)];
        writeMerge(output, s, c, p, distance, size[static_cast<std::size_t>(o)]);
        if (s == n - 2) break;

        const double mc = members[static_cast<std::size_t>(c)],
                     mp = members[static_cast<std::size_t>(p)];
        const double* xc = row(c);
        const double* xp = row(p);
        double* xo = row(o);
        for (std::size_t k = 0; k < D; ++k) xo[k] = (xc[k] * mc + xp[k] * mp) / (mc + mp);
        members[static_cast<std::size_t>(o)] = mc + mp;
        rescan(o);
        heap.remove(std::max(active.start(), p));
        heap.replace(c, o, distance);
    }
}

}  // namespace

std::uint32_t computeCentroidLinkageWithin(const double* embeddings, std::uint64_t n,
                                           std::uint64_t d, double* output, std::uint64_t capacity,
                                           std::uint64_t matrixBytes) {
    try {
        if (!embeddings || !output) return 1;
        if (n == 0) return 0;
        if (d == 0) return 1;
        if (n > 2147483647ULL || d > 2147483647ULL) return 2;
        if (capacity < 4 * (n - 1)) return 3;
        if (n == 1) return 0;
        // Node ids go up to 2n - 2, which must fit the 32-bit indices.
        if (n > 1073741823ULL) return 2;
        const auto N = static_cast<Index>(n), D = static_cast<Index>(d);
        if (n * n * sizeof(double) > matrixBytes || !runOnMatrix(embeddings, N, D, output))
            runOnVectors(embeddings, N, D, output);
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const std::length_error&) {
        return 4;
    } catch (const NaNDistance&) {
        return 5;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}

extern "C" std::uint32_t computeCentroidLinkage(const double* embeddings, std::uint64_t n,
                                                std::uint64_t d, double* output,
                                                std::uint64_t capacity) {
    return computeCentroidLinkageWithin(embeddings, n, d, output, capacity,
                                        centroidLinkageMatrixBytes);
}
